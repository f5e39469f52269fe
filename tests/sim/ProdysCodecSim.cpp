/*
 * Plays the codec's side of a TCP link on a background thread that the constructor starts. That
 * thread polls the listener and the current client, gathers received bytes in fInput and cuts them
 * into packets: an 8-byte header (code and data size, lowest byte first), then the data.
 * HandleRequest gets the reply and a possible fault from Answer, sends what they call for and logs
 * the request. The test's thread changes the tables and reads the log under fLock. The client
 * socket and fInput belong to the sim's thread, so DropLink only sets a flag for it.
 */
#include "ProdysCodecSim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace quintor::test {

namespace {

// Requests larger than any the connections send mean the stream is out of step.
constexpr uint32_t kMaxRequestData = 4096;

uint32_t ReadCardinal(const std::string& iBytes, size_t iAt) {
  uint32_t value = 0;
  // Goes from the highest byte down, so 68 00 00 00 gives 104. The cast keeps bytes from 0x80 up
  // from being sign-extended. The caller must make sure that four bytes exist at iAt.
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(iBytes[iAt + static_cast<size_t>(i)]);
  return value;
}

// Commands that get an acknowledgement by default.
bool IsCommand(uint32_t iCode) {
  switch (iCode) {
    case 1:
    case 102:
    case 103:
    case 118:
    case 126:
    case 110:
    case 111:
    case 152:
    case 158: return true;
    default: return false;
  }
}

}  // namespace

uint32_t TProdysCodecSim::TRequest::Selector() const { return Data.size() >= 4 ? ReadCardinal(Data, 0) : 0; }

std::string TProdysCodecSim::Cardinal(uint32_t iValue) {
  std::string bytes;
  for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>(iValue >> shift & 0xFF);
  return bytes;
}

std::string TProdysCodecSim::Packet(uint32_t iCode, const std::string& iData) {
  // The size word counts the data only, not the 8 header bytes.
  return Cardinal(iCode) + Cardinal(static_cast<uint32_t>(iData.size())) + iData;
}

TProdysCodecSim::TProdysCodecSim() {
  fListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fListener < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int on = 1;
  ::setsockopt(fListener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  socklen_t length = sizeof(address);
  // The port in address is still 0, so bind picks a free one and getsockname then writes it back
  // into address.
  if (::bind(fListener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fListener, 8) != 0 ||
      ::getsockname(fListener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fListener);
    throw std::runtime_error("cannot listen");
  }
  fPort = ntohs(address.sin_port);
  // Started last, because Run uses the listener at once.
  fThread = std::thread([this] { Run(); });
}

TProdysCodecSim::~TProdysCodecSim() {
  fStop = true;
  // Run checks fStop on each round, and its poll times out after 20 ms. The sockets are closed
  // only after the join, since the thread uses them until then.
  fThread.join();
  CloseClient();
  ::close(fListener);
}

void TProdysCodecSim::SetProntoNetLine(uint32_t iIndex, uint32_t iStatus, const std::string& iNumber,
                                       uint32_t iDisconnection, uint32_t iCallType) {
  // The details are 40 bytes: the number cut or zero-padded to 32, then two words. A number of 32
  // bytes has no zero after it.
  std::string details = iNumber.substr(0, 32);
  details.resize(32, '\0');
  details += Cardinal(iDisconnection) + Cardinal(iCallType);
  std::lock_guard lock(fLock);
  fReplies[{104, iIndex}] = {104, Cardinal(iStatus)};
  fReplies[{117, iIndex}] = {117, details};
}

void TProdysCodecSim::SetIkusNetLine(uint32_t iSelector, const std::string& iAddress, uint32_t iStatus,
                                     uint32_t iDisconnection, uint32_t iCallType) {
  std::string data = iAddress.substr(0, 256);
  data.resize(256, '\0');
  data += Cardinal(iStatus) + Cardinal(iDisconnection) + Cardinal(iCallType);
  std::lock_guard lock(fLock);
  fReplies[{115, iSelector}] = {115, data};
}

void TProdysCodecSim::SetReply(uint32_t iCode, uint32_t iSelector, uint32_t iReplyCode, const std::string& iData) {
  std::lock_guard lock(fLock);
  fReplies[{iCode, iSelector}] = {iReplyCode, iData};
}

void TProdysCodecSim::SetAck(uint32_t iCode, bool iAck) {
  std::lock_guard lock(fLock);
  fAcks[iCode] = iAck;
}

void TProdysCodecSim::AddFault(uint32_t iCode, TFault iFault, int iCount, std::optional<uint32_t> iSelector,
                               int iDelayMs) {
  std::lock_guard lock(fLock);
  fFaults.push_back({iCode, iSelector, iFault, iCount, iDelayMs});
}

void TProdysCodecSim::ClearFaults() {
  std::lock_guard lock(fLock);
  fFaults.clear();
}

std::vector<TProdysCodecSim::TRequest> TProdysCodecSim::Requests() {
  std::lock_guard lock(fLock);
  return fRequests;
}

void TProdysCodecSim::ClearRequests() {
  std::lock_guard lock(fLock);
  fRequests.clear();
}

void TProdysCodecSim::Pause(int iMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMs);
  while (!fStop.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void TProdysCodecSim::CloseClient() {
  if (fClient >= 0) ::close(fClient);
  fClient = -1;
  // Part of a packet left from the old link would otherwise be read as the start of the next
  // client's first one.
  fInput.clear();
}

void TProdysCodecSim::Accept() {
  int client = ::accept4(fListener, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  // Only after accept4 has succeeded, so a failed accept leaves the current client connected.
  CloseClient();
  fClient = client;
  int on = 1;
  ::setsockopt(fClient, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  fLinks.fetch_add(1);
}

void TProdysCodecSim::Send(const std::string& iBytes) {
  size_t sent = 0;
  while (fClient >= 0 && sent < iBytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed link into an error; without it SIGPIPE could end the
    // test process.
    ssize_t result = ::send(fClient, iBytes.data() + sent, iBytes.size() - sent, MSG_NOSIGNAL);
    if (result < 0 && errno == EINTR) continue;
    if (result <= 0) return;  // the client has gone; the read side notices
    sent += static_cast<size_t>(result);
  }
}

void TProdysCodecSim::Run() {
  while (!fStop.load()) {
    // Reads and clears the flag in one step, so it closes one link and not the next one too. A
    // drop asked for without a client is used up here as well.
    if (fDropRequested.exchange(false)) CloseClient();
    pollfd entries[2] = {{fListener, POLLIN, 0}, {fClient, POLLIN, 0}};
    // The timeout lets the loop look at fStop and fDropRequested again while nothing arrives.
    int result = ::poll(entries, fClient >= 0 ? 2 : 1, 20);
    if (result <= 0) continue;
    if (entries[0].revents & POLLIN) {
      // The new client's input is read on the next round.
      Accept();
      continue;
    }
    if (fClient < 0 || !(entries[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buffer[4096];
    ssize_t received = ::recv(fClient, buffer, sizeof(buffer), 0);
    if (received <= 0) {
      CloseClient();
      continue;
    }
    fInput.append(buffer, static_cast<size_t>(received));
    // One recv can bring several packets or part of one. fClient is tested again because a Drop
    // fault closes it inside HandleRequest.
    while (fClient >= 0 && fInput.size() >= 8) {
      const uint32_t code = ReadCardinal(fInput, 0);
      const uint32_t size = ReadCardinal(fInput, 4);
      if (size > kMaxRequestData) {
        CloseClient();
        break;
      }
      // With a size of 4 the packet needs 12 bytes; if only 10 are here, they stay in fInput for
      // the next recv.
      if (fInput.size() < 8 + size) break;
      std::string data = fInput.substr(8, size);
      fInput.erase(0, 8 + size);
      HandleRequest(code, data);
    }
  }
}

std::pair<std::string, std::optional<TProdysCodecSim::TFaultEntry>> TProdysCodecSim::Answer(uint32_t iCode,
                                                                                            const std::string& iData) {
  const uint32_t selector = iData.size() >= 4 ? ReadCardinal(iData, 0) : 0;
  std::lock_guard lock(fLock);
  std::optional<TFaultEntry> fault;
  // The first matching entry in the order of the AddFault calls wins, and only that one is used
  // up.
  for (auto it = fFaults.begin(); it != fFaults.end(); ++it) {
    if (it->Code != iCode || (it->Selector && *it->Selector != selector)) continue;
    fault = *it;
    // A count of 2 goes to 1, then to 0 and the entry is erased; -1 is never counted down. The
    // erase invalidates the iterator, so the loop must end here, and the fault was copied before.
    if (it->Count > 0 && --it->Count == 0) fFaults.erase(it);
    break;
  }
  std::string answer;
  // A table entry goes before the defaults below, so SetAck has no effect on a code and selector
  // set here, nor on 104, 115 and 117.
  auto found = fReplies.find({iCode, selector});
  if (found != fReplies.end()) {
    answer = Packet(found->second.first, found->second.second);
  } else if (iCode == 104) {
    answer = Packet(104, Cardinal(1));
  } else if (iCode == 117) {
    answer = Packet(117, std::string(40, '\0'));
  } else if (iCode == 115) {
    answer = Packet(115, std::string(256, '\0') + Cardinal(1) + Cardinal(0) + Cardinal(0));
  } else {
    auto ack = fAcks.find(iCode);
    const bool acknowledged = ack != fAcks.end() ? ack->second : IsCommand(iCode);
    // The data repeats the code before the result: an accepted 102 is answered with code 102, size
    // 8, then 102 and 1.
    answer = Packet(iCode, Cardinal(iCode) + Cardinal(acknowledged ? 1 : 0));
  }
  return {answer, fault};
}

void TProdysCodecSim::HandleRequest(uint32_t iCode, const std::string& iData) {
  TRequest request;
  request.Code = iCode;
  request.Data = iData;
  request.Link = fLinks.load();
  request.Received = std::chrono::steady_clock::now();
  auto [answer, fault] = Answer(iCode, iData);
  if (!fault) {
    Send(answer);
  } else {
    switch (fault->Fault) {
      case TFault::Silent: break;
      case TFault::Late:
        // Waits without fLock, so the test can still change the tables, but no further request is
        // read meanwhile.
        Pause(fault->DelayMs);
        Send(answer);
        break;
      // Half of the data is rounded down: a status reply of 12 bytes has 4 data bytes, so 8 + 2 =
      // 10 are sent.
      case TFault::Partial: Send(answer.substr(0, 8 + (answer.size() - 8) / 2)); break;
      case TFault::HugeSize: Send(Cardinal(iCode) + Cardinal(0xFFFFFFF0u) + std::string(16, '\x55')); break;
      case TFault::WrongSize: Send(Packet(iCode, "abc")); break;
      case TFault::Extra: Send(answer + Cardinal(0xDEADBEEF)); break;
      case TFault::Drop: CloseClient(); break;
    }
  }
  request.Answered = std::chrono::steady_clock::now();
  // Logged only after sending, so a client can hold its answer before Requests shows the request;
  // WaitForRequests bridges that gap.
  std::lock_guard lock(fLock);
  fRequests.push_back(std::move(request));
}

}  // namespace quintor::test
