// The reply parser of the control-plane transport over bytes in memory: framing, interim
// replies, the end of the stream, caps and gzip, each fed whole and one byte at a time.
#include "api/http_transport.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace vover::api::detail {
namespace {

// Compresses data into a single gzip member at level 6. Window bits 16 + MAX_WBITS select the gzip
// wrapper rather than zlib's own.
std::string gz(const std::string& data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The buffer holds deflateBound's worst case plus slack. That lets one deflate call with
  // Z_FINISH write the whole stream and reach Z_STREAM_END; a smaller buffer would stop at Z_OK
  // with output missing.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  // zlib's next_in field is a non-const pointer, hence the const_cast on the input.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // Trims the buffer to the bytes deflate actually wrote.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Joins a status line and header lines into one reply. For example, reply("200
// OK\r\nContent-Length: 5", "hello") gives "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello".
std::string reply(const std::string& head, const std::string& body) {
  return "HTTP/1.1 " + head + "\r\n\r\n" + body;
}

TEST(ReplyParserTest, Table) {
  // A long run of one byte compresses to a small fraction of its size, so the gzip cases inflate
  // far more than the parser reads off the wire.
  const std::string zipped = gz(std::string(100000, 'a'));
  // Inflates to one byte past the record cap while its compressed form stays small, so only the
  // inflated size can trip the cap.
  const std::string bomb = gz(std::string(kMaxRecordBody + 1, '0'));
  // Later fields have defaults, so a case may stop after the ones it needs. A non-empty err means
  // the case expects exactly that error text, and the reply fields go unchecked.
  struct Case {
    std::string name;
    std::string bytes;
    std::string method = "GET";
    // Whether the request offered gzip. When it did not, the body comes back still compressed, as
    // the "gzip, not offered" case expects.
    bool gzip = true;
    // Expected: an error text, or status, body and whether the connection stays usable.
    std::string err;
    int status = 200;
    std::string body;
    // False where the reply ends at the end of the stream, says Connection: close, is followed by
    // bytes nobody asked for, or was cut at its cap.
    bool keepAlive = true;
    // Set when a non-success body is cut at kMaxErrorBody instead of failing, as in the refusal
    // case.
    bool truncated = false;
  } cases[] = {
      {"content length", reply("200 OK\r\nContent-Length: 5", "hello"), "GET", true, "", 200,
       "hello"},
      {"chunked with extensions and trailer",
       reply("200 OK\r\nTransfer-Encoding: chunked",
             "5;x=1\r\nhello\r\n1\r\n!\r\n0\r\nX-T: 1\r\n\r\n"),
       "GET", true, "", 200, "hello!"},
      {"interim replies first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" +
           reply("201 Created\r\nContent-Length: 2", "ok"),
       "GET", true, "", 201, "ok"},
      {"delimited by the end of the stream", "HTTP/1.0 200 OK\r\n\r\nall of it", "GET", true, "",
       200, "all of it", false},
      {"connection close", reply("200 OK\r\nConnection: close\r\nContent-Length: 1", "x"), "GET",
       true, "", 200, "x", false},
      {"HEAD has no body", reply("200 OK\r\nContent-Length: 10", ""), "HEAD", true, "", 200, ""},
      {"no content", reply("204 No Content", ""), "GET", true, "", 204, ""},
      {"not modified", reply("304 Not Modified\r\nETag: \"v1\"", ""), "GET", true, "", 304, ""},
      {"a second reply nobody asked for",
       reply("200 OK\r\nContent-Length: 1", "x") + reply("200 OK\r\nContent-Length: 1", "y"), "GET",
       true, "", 200, "x", false},
      {"gzip, offered",
       reply("200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(zipped.size()),
             zipped),
       "GET", true, "", 200, std::string(100000, 'a')},
      {"gzip, not offered",
       reply("200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(zipped.size()),
             zipped),
       "GET", false, "", 200, zipped},
      {"two gzip members", reply("200 OK\r\nContent-Encoding: gzip", gz("ab") + gz("cd")), "GET",
       true, "", 200, "abcd", false},
      {"refusal cut at its cap",
       reply("500 Internal Server Error\r\nContent-Length: " + std::to_string(kMaxErrorBody + 10),
             std::string(kMaxErrorBody + 10, 'x')),
       "GET", true, "", 500, std::string(kMaxErrorBody, 'x'), false, true},
      {"record declared over its cap",
       reply("200 OK\r\nContent-Length: " + std::to_string(kMaxRecordBody + 1), "x"), "GET", true,
       "http: response body larger than 33554432 bytes"},
      {"gzip record that grows over its cap",
       reply("200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()),
             bomb),
       "GET", true, "http: response body larger than 33554432 bytes"},
      {"corrupt gzip",
       reply("200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 12", "not gzip at!"), "GET", true,
       "gzip: incorrect header check"},
      {"gzip cut short",
       reply("200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 10", zipped.substr(0, 10)), "GET",
       true, "gzip: unexpected EOF"},
      {"body cut short", reply("200 OK\r\nContent-Length: 10", "12345"), "GET", true,
       "unexpected EOF"},
      {"chunk cut short", reply("200 OK\r\nTransfer-Encoding: chunked", "a\r\n12345"), "GET", true,
       "unexpected EOF"},
      {"nothing at all", "", "GET", true, "EOF"},
      {"nothing after an interim reply", "HTTP/1.1 100 Continue\r\n\r\n", "GET", true,
       "unexpected EOF"},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "GET", true,
       "malformed HTTP response: bad version"},
      {"bad chunk size", reply("200 OK\r\nTransfer-Encoding: chunked", "zz\r\n"), "GET", true,
       "malformed HTTP response: bad chunk"},
      {"header block over its cap",
       "HTTP/1.1 200 OK\r\nX-Big: " + std::string(kMaxErrorBody, 'h') + "\r\n\r\n", "GET", true,
       "http: response headers larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    // The first size is larger than any case, so the whole reply goes in as one piece. The second
    // feeds one byte at a time, splitting the framing at every possible place.
    for (size_t piece : {size_t(1) << 30, size_t(1)}) {
      // A byte at a time is slow for the large bodies: their framing is the same.
      if (piece == 1 && c.bytes.size() > 4096) continue;
      SCOPED_TRACE(c.name + (piece == 1 ? ", one byte at a time" : ""));
      ParsedReply got = ParseReplyBytes(c.bytes, c.method, c.gzip, piece);
      if (!c.err.empty()) {
        EXPECT_EQ(got.err.Message(), c.err);
        continue;
      }
      ASSERT_FALSE(got.err) << got.err.Message();
      EXPECT_EQ(got.resp.status, c.status);
      // Sizes are compared first and contents with EXPECT_TRUE, so a mismatch in a 100000-byte
      // body reports lengths instead of printing both strings.
      EXPECT_EQ(got.resp.body.size(), c.body.size());
      EXPECT_TRUE(got.resp.body == c.body);
      EXPECT_EQ(got.keepAlive, c.keepAlive);
      EXPECT_EQ(got.resp.bodyTruncated, c.truncated);
    }
  }
}

TEST(ReplyParserTest, KeepsHeadersAsSent) {
  // Pieces of 64 bytes split the header block, so header lines must be joined across reads.
  ParsedReply got = ParseReplyBytes(
      reply("404 Not Found\r\nETag: \"v1\"\r\nSet-Cookie: a=1\r\nset-cookie: b=2\r\n"
            "Content-Length: 0",
            ""),
      "GET", true, 64);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.resp.reason, "Not Found");
  // Headers come back in arrival order with their spelling kept. The two cookie lines that differ
  // only in case stay separate entries.
  Headers want = {
      {"ETag", "\"v1\""}, {"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}, {"Content-Length", "0"}};
  EXPECT_EQ(got.resp.headers, want);
}

TEST(ReplyParserTest, IdempotentMethods) {
  for (const char* m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"}) {
    EXPECT_TRUE(IsIdempotent(m)) << m;
  }
  // The check is case-sensitive, so "get" is not idempotent, and neither is the empty method.
  for (const char* m : {"POST", "PATCH", "CONNECT", "get", ""}) EXPECT_FALSE(IsIdempotent(m)) << m;
}

}  // namespace
}  // namespace vover::api::detail
