/*
 * Builds the process logger from three flag strings: chooses the format and level, picks standard
 * error, standard output or a rotating file as the sink, and hands the sink to Configure.
 */
#include "log/setup.hpp"

#include "base/file.hpp"
#include "base/strings.hpp"

namespace vover::log {

// The empty string means standard error, so it is not a file.
bool IsFileOutput(const std::string& output) {
  return !output.empty() && output != "stderr" && output != "stdout";
}

base::Error SetupLogger(const std::string& level, const std::string& format,
                        const std::string& output, RotatingFile** file) {
  Format f = format == "json" ? Format::kJson : Format::kText;
  Level lv = Level::kInfo;
  if (!level.empty()) {
    auto parsed = ParseLevel(level);
    if (!parsed) return parsed.Err().Wrap("parse log level " + base::Quote(level));
    lv = *parsed;
  }
  std::unique_ptr<Sink> sink;
  if (output.empty() || output == "stderr") {
    sink = NewFdSink(2);
  } else if (output == "stdout") {
    sink = NewFdSink(1);
  } else {
    // The directory is created here because the RotatingFile opens nothing until its first write.
    if (base::Error err = base::MakeDirs(base::DirName(output), 0755)) {
      return err.Wrap("create log dir");
    }
    auto rf = std::make_unique<RotatingFile>(RotateOptionsFromEnv(output));
    // The raw pointer is taken before ownership of the sink moves to the logger.
    if (file) *file = rf.get();
    sink = std::move(rf);
  }
  Configure(lv, f, std::move(sink));
  return base::Error();
}

}  // namespace vover::log
