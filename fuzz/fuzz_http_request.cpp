// Random bytes as what a client sends the HTTP server: fed to the request parser whole and in
// chunks the input chooses. Both readings must give the same requests in the same order and end
// the same way; a refusal is one of the three answers; a request's body stays within its bound,
// and what the parser holds back never grows past the bounds either.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Protocols/Web/HTTPServer.h"

using namespace quintor;

namespace {

struct TReading {
  std::vector<std::string> Requests;  // method, path, query and body of each
  THTTPRequestParser::TState End = THTTPRequestParser::psNeedMore;
  unsigned Status = 0;
};

const THTTPLimits& Limits() {
  static const THTTPLimits sLimits = [] {
    THTTPLimits limits;
    limits.MaxHeaderBytes = 2048;
    limits.MaxHeaderCount = 16;
    limits.MaxBodyBytes = 4096;
    return limits;
  }();
  return sLimits;
}

// Takes every complete request, as the server's session does after each answer.
void TakeAll(THTTPRequestParser& ioParser, THTTPRequestParser::TState iState, TReading& ioReading) {
  while (iState == THTTPRequestParser::psDone) {
    THTTPRequest request;
    ioParser.TakeRequest(request);
    if (request.Body.size() > Limits().MaxBodyBytes) std::abort();
    ioReading.Requests.push_back(request.Method + '\n' + request.Path + '\n' + request.Query + '\n' + request.Body);
    iState = ioParser.Feed({});
  }
  if (ioParser.GetPending().size() > Limits().MaxHeaderBytes + Limits().MaxBodyBytes + 64 * 1024) std::abort();
}

TReading Read(std::string_view iBytes, size_t iChunk) {
  TReading reading;
  THTTPRequestParser parser(Limits());
  for (size_t at = 0; at < iBytes.size() && parser.GetState() != THTTPRequestParser::psError; at += iChunk)
    TakeAll(parser, parser.Feed(iBytes.substr(at, iChunk)), reading);
  if (parser.GetState() == THTTPRequestParser::psNeedMore) TakeAll(parser, parser.FeedEnd(), reading);
  reading.End = parser.GetState();
  reading.Status = parser.GetErrorStatus();
  if (reading.End == THTTPRequestParser::psError && reading.Status != 0 && reading.Status != 400 &&
      reading.Status != 413 && reading.Status != 431)
    std::abort();
  return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize) {
  std::string_view input(reinterpret_cast<const char*>(iData), iSize);
  size_t smallChunk = iSize > 0 ? 1 + iData[0] % 61 : 1;
  TReading whole = Read(input, iSize > 0 ? iSize : 1);
  TReading pieces = Read(input, smallChunk);
  if (whole.Requests != pieces.Requests || whole.End != pieces.End || whole.Status != pieces.Status) {
    // Both readings, so a finding shows which way the chunks changed the outcome.
    for (auto* r : {&whole, &pieces}) {
      fprintf(stderr, "reading: end %d, status %u, %zu requests\n", r->End, r->Status, r->Requests.size());
      for (auto& q : r->Requests) fprintf(stderr, "  [%s]\n", q.c_str());
    }
    std::abort();
  }
  return 0;
}
