#include "Protocols/Web/HTTPServer.h"

#include <gtest/gtest.h>

namespace quintor {
namespace {

THTTPLimits SmallLimits() {
  THTTPLimits limits;
  limits.MaxHeaderBytes = 1000;
  limits.MaxHeaderCount = 10;
  limits.MaxBodyBytes = 100;
  return limits;
}

// Whole, then one byte at a time: the result must not depend on how the bytes arrive.
THTTPRequestParser::TState FeedAll(THTTPRequestParser& ioParser, const std::string& iBytes, bool iBytewise) {
  if (!iBytewise) return ioParser.Feed(iBytes);
  THTTPRequestParser::TState state = THTTPRequestParser::psNeedMore;
  for (char c : iBytes) state = ioParser.Feed(std::string_view(&c, 1));
  return state;
}

TEST(HTTPRequestParserTest, GoodRequestsYieldTheirParts) {
  struct Case {
    std::string Name;
    std::string Bytes;
    std::string Method, Path, Query, Body;
    bool KeepAlive;
    bool HasOrigin;
  };
  const Case cases[] = {
      {"get with query", "GET /parameters/Console%201/gain?x=12.5&y=-6.5 HTTP/1.1\r\nHost: a\r\n\r\n", "GET",
       "/parameters/Console 1/gain", "x=12.5&y=-6.5", "", true, false},
      {"post with length", "POST /update HTTP/1.1\r\nHost: a\r\nContent-Length: 9\r\n\r\nvalue=0.1", "POST", "/update",
       "", "value=0.1", true, false},
      {"chunked body",
       "POST /update HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nvalu\r\n5\r\ne=-6.\r\n1\r\n5\r\n0\r\n\r\n",
       "POST", "/update", "", "value=-6.5", true, false},
      {"head", "HEAD /index.html HTTP/1.1\r\nHost: a\r\n\r\n", "HEAD", "/index.html", "", "", true, false},
      {"close asked", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "GET", "/", "", "", false, false},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", "GET", "/", "", "", false, false},
      {"empty origin counts", "GET / HTTP/1.1\r\nOrigin: \r\n\r\n", "GET", "/", "", "", true, true},
      {"chunked in capitals", "POST /u HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\n0.1\r\n0\r\n\r\n", "POST",
       "/u", "", "0.1", true, false},
  };
  for (bool bytewise : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.Name + (bytewise ? " (byte by byte)" : ""));
      THTTPRequestParser parser(SmallLimits());
      ASSERT_EQ(FeedAll(parser, c.Bytes, bytewise), THTTPRequestParser::psDone);
      THTTPRequest request;
      parser.TakeRequest(request);
      EXPECT_EQ(request.Method, c.Method);
      EXPECT_EQ(request.Path, c.Path);
      EXPECT_EQ(request.Query, c.Query);
      EXPECT_EQ(request.Body, c.Body);
      EXPECT_EQ(request.KeepAlive, c.KeepAlive);
      EXPECT_EQ(request.HasOrigin, c.HasOrigin);
      EXPECT_EQ(parser.GetState(), THTTPRequestParser::psNeedMore);
    }
  }
}

TEST(HTTPRequestParserTest, BadRequestsAreRefusedWithTheirStatus) {
  std::string manyFields = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 11; ++i) manyFields += "X-" + std::to_string(i) + ": 1\r\n";
  manyFields += "\r\n";
  struct Case {
    std::string Name;
    std::string Bytes;
    unsigned Status;
  };
  const Case cases[] = {
      {"not http", "NOT A REQUEST\r\n\r\n", 400},
      {"bad length", "POST / HTTP/1.1\r\nContent-Length: 12.5\r\n\r\n", 400},
      // Judged on the whole head alone: the same answer whatever follows and however it arrives.
      {"version cut short", "POST /update HT\r\n\r\n", 400},
      {"version cut short, more behind", "POST /update HT\r\n\r\n.1\r\nHost: a\r\n\r\n", 400},
      {"header over the byte bound", "GET / HTTP/1.1\r\nX-Big: " + std::string(1200, 'a') + "\r\n\r\n", 431},
      {"header without end over the bound", "GET / HTTP/1.1\r\nX-Big: " + std::string(1200, 'a'), 431},
      {"more fields than allowed", manyFields, 431},
      {"declared body over the bound", "POST / HTTP/1.1\r\nContent-Length: 101\r\n\r\n", 413},
      {"chunked body over the bound",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n65\r\n" + std::string(101, 'b'), 413},
      // Read as no body, the coded one would be taken for the next request.
      {"unknown transfer coding", "POST /update HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nGET /x HTTP/1.1\r\n\r\n",
       501},
      {"coding before chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", 501},
  };
  for (bool bytewise : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.Name + (bytewise ? " (byte by byte)" : ""));
      THTTPRequestParser parser(SmallLimits());
      ASSERT_EQ(FeedAll(parser, c.Bytes, bytewise), THTTPRequestParser::psError);
      EXPECT_EQ(parser.GetErrorStatus(), c.Status);
      // Stays refused: nothing after a broken request is read as a new one.
      EXPECT_EQ(parser.Feed("GET / HTTP/1.1\r\n\r\n"), THTTPRequestParser::psError);
    }
  }
  // At the bound exactly: served.
  THTTPRequestParser parser(SmallLimits());
  EXPECT_EQ(parser.Feed("POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'c')),
            THTTPRequestParser::psDone);
}

TEST(HTTPRequestParserTest, IncompleteRequestsWaitAndEndWithoutAnAnswer) {
  THTTPRequestParser parser(SmallLimits());
  EXPECT_EQ(parser.Feed("GET / HTTP/1.1\r\nHost: a\r\n"), THTTPRequestParser::psNeedMore);
  EXPECT_EQ(parser.FeedEnd(), THTTPRequestParser::psError);
  EXPECT_EQ(parser.GetErrorStatus(), 0u);  // nobody left to answer

  THTTPRequestParser nothing(SmallLimits());
  EXPECT_EQ(nothing.FeedEnd(), THTTPRequestParser::psError);
  EXPECT_EQ(nothing.GetErrorStatus(), 0u);

  THTTPRequestParser body(SmallLimits());
  EXPECT_EQ(body.Feed("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"), THTTPRequestParser::psNeedMore);
  EXPECT_EQ(body.FeedEnd(), THTTPRequestParser::psError);
  EXPECT_EQ(body.GetErrorStatus(), 0u);
}

// Bytes past a request belong to the next one, or to the link an upgrade starts.
TEST(HTTPRequestParserTest, BytesPastARequestAreKept) {
  THTTPRequestParser parser(SmallLimits());
  ASSERT_EQ(parser.Feed("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\nGET /c"), THTTPRequestParser::psDone);
  THTTPRequest request;
  parser.TakeRequest(request);
  EXPECT_EQ(request.Path, "/a");
  EXPECT_EQ(parser.GetPending(), "GET /b HTTP/1.1\r\n\r\nGET /c");
  ASSERT_EQ(parser.Feed({}), THTTPRequestParser::psDone);
  parser.TakeRequest(request);
  EXPECT_EQ(request.Path, "/b");
  EXPECT_EQ(parser.Feed({}), THTTPRequestParser::psNeedMore);
  EXPECT_EQ(parser.Feed(" HTTP/1.1\r\n\r\n"), THTTPRequestParser::psDone);
  parser.TakeRequest(request);
  EXPECT_EQ(request.Path, "/c");

  const std::string frame("\x81\x85\x01\x02\x03\x04", 6);
  THTTPRequestParser upgrade(SmallLimits());
  ASSERT_EQ(upgrade.Feed("GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                         "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" +
                         frame),
            THTTPRequestParser::psDone);
  upgrade.TakeRequest(request);
  EXPECT_EQ(request.WebSocketKey, "dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_EQ(request.WebSocketVersion, "13");
  EXPECT_TRUE(request.UpgradeWebSocket);
  EXPECT_EQ(upgrade.GetPending(), frame);

  // The handshake needs both headers, with the tokens in any case and place.
  struct Case {
    std::string Headers;
    bool Upgrade;
  };
  const Case cases[] = {
      {"Upgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n", true},
      {"Upgrade: websocket\r\n", false},
      {"Connection: Upgrade\r\n", false},
      {"Upgrade: h2c\r\nConnection: Upgrade\r\n", false},
      {"Upgrade: websocket\r\nConnection: keep-alive\r\n", false},
  };
  for (const auto& c : cases) {
    THTTPRequestParser handshake(SmallLimits());
    ASSERT_EQ(handshake.Feed("GET /ws HTTP/1.1\r\n" + c.Headers + "\r\n"), THTTPRequestParser::psDone);
    THTTPRequest parsed;
    handshake.TakeRequest(parsed);
    EXPECT_EQ(parsed.UpgradeWebSocket, c.Upgrade) << c.Headers;
  }
}

}  // namespace
}  // namespace quintor
