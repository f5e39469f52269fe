#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quintor::test {

// A Prodys codec (ProntoNet or Quantum/IkusNet) from the device side, on 127.0.0.1 at a free
// port: reads request packets and answers them from a table the test can change, and can be
// told to stay silent, answer late, answer in part, announce a huge reply or send more than the
// reply. One client at a time; a new one replaces the last. Plain POSIX sockets and its own
// thread, so it shares no code with the connections it checks (and no test framework, so the
// benchmark uses it too).
class TProdysCodecSim {
 public:
  enum class TFault : uint8_t {
    Silent,     // read the request, never answer
    Late,       // answer after the fault's delay
    Partial,    // the header and half the data, then nothing
    HugeSize,   // a header announcing 0xFFFFFFF0 data bytes, then a few bytes
    WrongSize,  // the request's code with 3 data bytes
    Extra,      // the reply, then 4 bytes more at once
    Drop,       // close the link instead of answering
  };

  struct TRequest {
    uint32_t Code = 0;
    std::string Data;
    int Link = 0;  // 1 for the first accepted client
    std::chrono::steady_clock::time_point Received;
    std::chrono::steady_clock::time_point Answered;  // when the answer (if any) was sent
    // The first data word (line index, selector or codec), or 0 without one.
    uint32_t Selector() const;
  };

  TProdysCodecSim();
  ~TProdysCodecSim();
  TProdysCodecSim(const TProdysCodecSim&) = delete;
  TProdysCodecSim& operator=(const TProdysCodecSim&) = delete;

  int Port() const { return fPort; }

  // The replies to ProntoNet's status (104) and details (117) requests for a line index;
  // iNumber as bytes in the codec's code page (at most 32).
  void SetProntoNetLine(uint32_t iIndex, uint32_t iStatus, const std::string& iNumber, uint32_t iDisconnection,
                        uint32_t iCallType);
  // The reply to IkusNet's line request (115) for a selector; iAddress as bytes (at most 256).
  void SetIkusNetLine(uint32_t iSelector, const std::string& iAddress, uint32_t iStatus, uint32_t iDisconnection,
                      uint32_t iCallType);
  // Any reply: code and data for requests of iCode whose first data word is iSelector.
  void SetReply(uint32_t iCode, uint32_t iSelector, uint32_t iReplyCode, const std::string& iData);
  // Commands without a table entry are acknowledged, or with iAck false answered with value 0.
  void SetAck(uint32_t iCode, bool iAck);
  // The next iCount requests of iCode (and of iSelector, when given) get iFault; -1: all.
  void AddFault(uint32_t iCode, TFault iFault, int iCount = 1, std::optional<uint32_t> iSelector = std::nullopt,
                int iDelayMs = 1200);
  void ClearFaults();

  std::vector<TRequest> Requests();
  void ClearRequests();
  // Waits until iCondition holds for the requests so far (true) or iTimeout passes.
  template <typename TCondition>
  bool WaitForRequests(TCondition iCondition, std::chrono::milliseconds iTimeout = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + iTimeout;
    for (;;) {
      if (iCondition(Requests())) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Clients accepted so far.
  int Links() const { return fLinks.load(); }
  // Closes the current client's link.
  void DropLink() { fDropRequested = true; }

  static std::string Cardinal(uint32_t iValue);
  static std::string Packet(uint32_t iCode, const std::string& iData);

 private:
  struct TFaultEntry {
    uint32_t Code;
    std::optional<uint32_t> Selector;
    TFault Fault;
    int Count;
    int DelayMs;
  };

  void Run();
  void Accept();
  void HandleRequest(uint32_t iCode, const std::string& iData);
  // The answer from the table, and the fault for this request, if any.
  std::pair<std::string, std::optional<TFaultEntry>> Answer(uint32_t iCode, const std::string& iData);
  void Send(const std::string& iBytes);
  void CloseClient();
  // Sleeps iMs unless stopped meanwhile.
  void Pause(int iMs);

  int fListener = -1;
  int fClient = -1;  // the sim's thread only
  int fPort = 0;
  std::string fInput;  // the sim's thread only
  std::atomic<int> fLinks{0};
  std::atomic<bool> fStop{false};
  std::atomic<bool> fDropRequested{false};
  std::mutex fLock;  // the table, the faults and the requests
  std::map<std::pair<uint32_t, uint32_t>, std::pair<uint32_t, std::string>> fReplies;
  std::map<uint32_t, bool> fAcks;
  std::vector<TFaultEntry> fFaults;
  std::vector<TRequest> fRequests;
  std::thread fThread;
};

}  // namespace quintor::test
