// The frames of the "tun" channel: a 4-byte big-endian length and one packet.
#include "tun/frame.hpp"

#include <gtest/gtest.h>

#include "mem_stream.hpp"

namespace vover::tun {
namespace {

using base::Context;
using testing::Frame;
using testing::Header;
using testing::Pipe;
using testing::PipeStream;

// One stream input and the reader's buffer size, with either the packet expected or the exact
// error message. An empty error means the read must succeed.
struct ReadCase {
  std::string name;
  std::string input;
  size_t bufLen;
  std::string packet;  // when no error
  std::string error;
};

std::string Bytes(size_t n, char c = 'x') {
  return std::string(n, c);
}

// ReadFrame and FrameReader agree on every input, whether the stream delivers it at once or
// a byte at a time.
TEST(FrameTest, ReadOneFrameTable) {
  // A stream that ends before any header byte reports a plain "EOF", and one that ends partway (2
  // of the 4 header bytes, or 2 of 5 body bytes) reports "unexpected EOF". A length of 65536 or
  // more is refused from the header alone, before any body byte is read.
  std::vector<ReadCase> cases = {
      {"packet", Frame("abc"), 100, "abc", ""},
      {"empty frame", Header(0), 100, "", ""},
      {"largest", Frame(Bytes(65535)), 65535, Bytes(65535), ""},
      {"above the largest", Header(65536) + Bytes(10), 70000, "",
       "frame size 65536 exceeds maximum 65535"},
      {"huge length", Header(0xffffffff), 100, "", "frame size 4294967295 exceeds maximum 65535"},
      {"no bytes", "", 100, "", "read frame header: EOF"},
      {"end in header", std::string("\0\0", 2), 100, "", "read frame header: unexpected EOF"},
      {"end in body", Header(5) + "ab", 100, "", "read frame body: unexpected EOF"},
  };
  for (const auto& c : cases) {
    // SIZE_MAX leaves each pipe read limited only by the buffer and the data queued. With 1, every
    // read yields a single byte, so both readers must loop over partial reads of the header and of
    // the body.
    for (size_t chunk : {SIZE_MAX, size_t{1}}) {
      SCOPED_TRACE(c.name + (chunk == 1 ? " (byte by byte)" : ""));
      Pipe in, out;
      in.maxChunk = chunk;
      in.Write(c.input.data(), c.input.size());
      in.Close();
      PipeStream s(in, out);
      std::vector<uint8_t> buf(c.bufLen);
      auto got = ReadFrame(Context(), s, buf.data(), buf.size());
      if (c.error.empty()) {
        ASSERT_TRUE(got) << got.Err().Message();
        EXPECT_EQ(std::string(got->begin(), got->end()), c.packet);
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.Err().Message(), c.error);
      }

      // A second pipe with the same bytes, because the first pass has already drained `in`.
      Pipe in2, out2;
      in2.maxChunk = chunk;
      in2.Write(c.input.data(), c.input.size());
      in2.Close();
      PipeStream s2(in2, out2);
      FrameReader fr(s2);
      auto got2 = fr.Read(Context());
      if (c.error.empty()) {
        ASSERT_TRUE(got2) << got2.Err().Message();
        EXPECT_EQ(std::string(got2->begin(), got2->end()), c.packet);
      } else {
        ASSERT_FALSE(got2);
        EXPECT_EQ(got2.Err().Message(), c.error);
      }
    }
  }
}

// The header's length is checked against the caller's buffer before the body is read. Here a
// 5-byte frame meets a 4-byte buffer, and both sizes appear in the message.
TEST(FrameTest, ReadFrameBufferTooSmall) {
  Pipe in, out;
  std::string f = Frame("hello");
  in.Write(f.data(), f.size());
  PipeStream s(in, out);
  uint8_t buf[4];
  auto got = ReadFrame(Context(), s, buf, sizeof buf);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.Err().Message(), "buffer 4 bytes too small for frame 5 bytes");
}

// The header promising 9 bytes arrives whole, then the pipe closes with "boom" instead of a body.
// The body read returns the pipe's error, prefixed by the stage that failed.
TEST(FrameTest, StreamErrorIsWrapped) {
  Pipe in, out;
  in.Write(Header(9).data(), 4);
  in.Close(base::Error::New("boom"));
  PipeStream s(in, out);
  FrameReader fr(s);
  auto got = fr.Read(Context());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.Err().Message(), "read frame body: boom");
}

// Many frames of mixed sizes (empty ones and the largest among them) come out whole and in
// order, however the stream cuts them, including across the reader's buffer end.
TEST(FrameTest, FrameReaderKeepsStepAcrossChunks) {
  std::vector<std::string> packets;
  // The sizes mix empty frames with the largest (65535) and one below it. Each packet is filled
  // with 'a' plus its index, so a frame shifted or swapped into the wrong place fails the
  // comparison.
  for (size_t n : {1, 0, 1400, 65535, 3, 0, 65535, 65534, 7, 40000, 65535, 1}) {
    packets.push_back(Bytes(n, static_cast<char>('a' + packets.size())));
  }
  std::string all;
  for (auto& p : packets) all += Frame(p);
  // 4093 and 65539 are not multiples of the 4-byte header, so cuts fall inside headers as well as
  // bodies. 65539 is exactly one largest frame (4 + 65535).
  for (size_t chunk : {SIZE_MAX, size_t{1}, size_t{4093}, size_t{65539}}) {
    SCOPED_TRACE(chunk);
    Pipe in, out;
    in.maxChunk = chunk;
    in.Write(all.data(), all.size());
    in.Close();
    PipeStream s(in, out);
    FrameReader fr(s);
    for (auto& want : packets) {
      auto got = fr.Read(Context());
      ASSERT_TRUE(got) << got.Err().Message();
      ASSERT_EQ(std::string(got->begin(), got->end()), want);
    }
    // The stream ends exactly on a frame boundary, so this is the plain EOF, not the unexpected
    // one.
    auto end = fr.Read(Context());
    ASSERT_FALSE(end);
    EXPECT_EQ(end.Err().Message(), "read frame header: EOF");
  }
}

// Nothing is ever written to or closed on `in`, so only the 50 ms context can end the read.
// Pipe::Read checks ctx.Done between 5 ms waits.
TEST(FrameTest, ReaderEndsWithTheContext) {
  Pipe in, out;
  PipeStream s(in, out);
  FrameReader fr(s);
  auto [ctx, cancel] = base::WithTimeout(Context(), std::chrono::milliseconds(50));
  auto got = fr.Read(ctx);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.Err().Is(base::ErrorKind::kTimeout)) << got.Err().Message();
}

// A 65535-byte packet goes out as header plus body in one 65539-byte write. A 65536-byte one is
// refused without writing. An empty packet becomes a lone 4-byte header. Writes() therefore reads
// {65539, 4}.
TEST(FrameTest, WriterOneWritePerFrameAndLimits) {
  Pipe in, out;
  PipeStream s(in, out);
  FrameWriter fw(s);
  std::string big = Bytes(65535, 'q');
  ASSERT_FALSE(fw.Write(Context(), {reinterpret_cast<const uint8_t*>(big.data()), big.size()}));
  std::string tooBig = Bytes(65536);
  base::Error err =
      fw.Write(Context(), {reinterpret_cast<const uint8_t*>(tooBig.data()), tooBig.size()});
  EXPECT_EQ(err.Message(), "packet size 65536 exceeds maximum 65535");
  ASSERT_FALSE(fw.Write(Context(), {}));
  EXPECT_EQ(out.Writes(), (std::vector<size_t>{65539, 4}));
  EXPECT_EQ(out.Take(), Frame(big) + Header(0));
}

// Slot and Commit gather 1400-byte packets until Full. Each frame takes 1404 bytes, so more than
// 40 frames means over 57 KB are gathered, and Flush must send all of them in a single write.
TEST(FrameTest, WriterBatchGoesOutInOneWrite) {
  Pipe in, out;
  PipeStream s(in, out);
  FrameWriter fw(s);
  std::string want;
  int n = 0;
  while (!fw.Full()) {
    std::string p = Bytes(1400, static_cast<char>('a' + n++ % 26));
    std::memcpy(fw.Slot(), p.data(), p.size());
    fw.Commit(p.size());
    want += Frame(p);
  }
  EXPECT_GT(n, 40);
  ASSERT_FALSE(fw.Flush(Context()));
  EXPECT_EQ(out.Writes().size(), 1u);
  EXPECT_EQ(out.Take(), want);
  // Nothing gathered: nothing written.
  ASSERT_FALSE(fw.Flush(Context()));
  EXPECT_EQ(out.Writes().size(), 1u);
}

TEST(FrameTest, WriterFailureIsWrapped) {
  Pipe in, out;
  // Every write to `out` now fails with this error. The writer adds its own "write frame: "
  // prefix.
  out.FailWrites(base::Error::New("channel closed"));
  PipeStream s(in, out);
  FrameWriter fw(s);
  uint8_t p[3] = {1, 2, 3};
  EXPECT_EQ(fw.Write(Context(), p).Message(), "write frame: channel closed");
}

}  // namespace
}  // namespace vover::tun
