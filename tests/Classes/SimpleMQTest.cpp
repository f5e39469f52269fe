#include "Classes/SimpleMQ.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "Classes/SharedRecords.h"
#include "TestSupport.h"

// Allocations of this program can be made to fail, one thread at a time: a hand-out that runs
// out of memory half-way must leave the bus as it found it.
namespace {
thread_local int tFailingAllocations = 0;
// Out of line: seen through operator delete, free would look paired with the wrong allocator.
[[gnu::noinline]] void ReleaseMemory(void* iMemory) noexcept { std::free(iMemory); }
}  // namespace

void* operator new(std::size_t iSize) {
  if (tFailingAllocations > 0) {
    --tFailingAllocations;
    throw std::bad_alloc();
  }
  if (void* memory = std::malloc(iSize ? iSize : 1)) return memory;
  throw std::bad_alloc();
}
void* operator new[](std::size_t iSize) { return ::operator new(iSize); }
void* operator new(std::size_t iSize, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(iSize);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t iSize, const std::nothrow_t&) noexcept { return ::operator new(iSize, std::nothrow); }
void operator delete(void* iMemory) noexcept { ReleaseMemory(iMemory); }
void operator delete[](void* iMemory) noexcept { ReleaseMemory(iMemory); }
void operator delete(void* iMemory, std::size_t) noexcept { ReleaseMemory(iMemory); }
void operator delete[](void* iMemory, std::size_t) noexcept { ReleaseMemory(iMemory); }
void operator delete(void* iMemory, const std::nothrow_t&) noexcept { ReleaseMemory(iMemory); }
void operator delete[](void* iMemory, const std::nothrow_t&) noexcept { ReleaseMemory(iMemory); }

namespace quintor {
namespace {

using namespace std::chrono_literals;
using test::WaitFor;

// What one receiver got, safe to read from the test thread.
template <typename T>
class TRecorder {
 public:
  void Add(const T& iItem) {
    std::lock_guard lock(fLock);
    fItems.push_back(iItem);
  }
  std::vector<T> Items() const {
    std::lock_guard lock(fLock);
    return fItems;
  }
  size_t Count() const {
    std::lock_guard lock(fLock);
    return fItems.size();
  }

 private:
  mutable std::mutex fLock;
  std::vector<T> fItems;
};

// A gate a handler waits at until the test opens it.
class TGate {
 public:
  void Wait() {
    std::unique_lock lock(fLock);
    fCondition.wait(lock, [this] { return fOpen; });
  }
  void Open() {
    std::lock_guard lock(fLock);
    fOpen = true;
    fCondition.notify_all();
  }

 private:
  std::mutex fLock;
  std::condition_variable fCondition;
  bool fOpen = false;
};

class SimpleMQTest : public ::testing::Test {
 protected:
  std::unique_ptr<TSimpleMQThreadReceiver> RecordingReceiver(TRecorder<int>& ioRecorder) {
    auto receiver = std::make_unique<TSimpleMQThreadReceiver>(fBus);
    receiver->SubscribeData<int>([&ioRecorder](TSimpleMQReceiver&, const int& iValue) { ioRecorder.Add(iValue); });
    return receiver;
  }

  TSimpleMQBus fBus;
};

TEST_F(SimpleMQTest, EveryReceiverSeesPublicationOrder) {
  constexpr int kReceivers = 4, kMessages = 2000;
  std::vector<TRecorder<int>> recorders(kReceivers);
  std::vector<std::unique_ptr<TSimpleMQThreadReceiver>> receivers;
  receivers.reserve(kReceivers);
  for (auto& recorder : recorders) receivers.push_back(RecordingReceiver(recorder));

  for (int i = 0; i < kMessages; ++i) receivers[i % kReceivers]->PublishData(i);  // senders receive their own

  std::vector<int> expected(kMessages);
  for (int i = 0; i < kMessages; ++i) expected[i] = i;
  for (auto& recorder : recorders) {
    ASSERT_TRUE(WaitFor([&] { return recorder.Count() == kMessages; }));
    EXPECT_EQ(recorder.Items(), expected);
  }
}

// Publishers on several threads, each with messages handed out on its own thread, in runs, and
// in runs too long for that (which go through the dispatch thread): every receiver gets each
// publisher's messages complete and in its order.
TEST_F(SimpleMQTest, ConcurrentPublishersKeepTheirOrderOnEveryPath) {
  constexpr int kPublishers = 4, kMessages = 6000;
  std::vector<TRecorder<std::pair<int, int>>> recorders(3);
  std::vector<std::unique_ptr<TSimpleMQThreadReceiver>> receivers;
  receivers.reserve(recorders.size());
  for (auto& recorder : recorders) {
    receivers.push_back(std::make_unique<TSimpleMQThreadReceiver>(fBus));
    receivers.back()->SubscribeData<std::pair<int, int>>(
        [&recorder](TSimpleMQReceiver&, const std::pair<int, int>& iItem) { recorder.Add(iItem); });
  }
  std::vector<std::thread> publishers;
  publishers.reserve(kPublishers);
  for (int p = 0; p < kPublishers; ++p)
    publishers.emplace_back([this, p] {
      for (int i = 0, step = 0; i < kMessages; ++step) {
        switch (step % 3) {
          case 0: fBus.PublishData(NullGUID, std::make_pair(p, i++)); break;
          case 1: {
            fBus.BeginRun();
            for (int k = 0; k < 5 && i < kMessages; ++k) fBus.PublishData(NullGUID, std::make_pair(p, i++));
            fBus.EndRun();
            break;
          }
          default: {
            std::vector<ISimpleMQMessage> run;
            for (int k = 0; k < 300 && i < kMessages; ++k)
              run.push_back(NewSimpleMQDataMessage(NullGUID, NullGUID, std::make_pair(p, i++)));
            fBus.PublishMany(run);
          }
        }
      }
    });
  for (auto& publisher : publishers) publisher.join();
  for (auto& recorder : recorders) {
    ASSERT_TRUE(WaitFor([&] { return recorder.Count() == size_t{kPublishers * kMessages}; }));
    std::vector<int> next(kPublishers, 0);
    for (const auto& [publisher, value] : recorder.Items()) ASSERT_EQ(value, next[publisher]++) << publisher;
  }
}

// Long runs from several threads while a receive callback publishes during every hand-out, as
// a set-request callback that refuses and logs does. What the callback publishes joins the
// stream behind the message that caused it; nothing is lost or read after it was freed, and two
// receivers see one and the same order.
TEST_F(SimpleMQTest, LongRunsWithAPublishingCallbackReachTwoReceiversInOneOrder) {
  constexpr int kPublishers = 3, kRuns = 4, kRunLength = 1000, kPublisherStride = 1'000'000;
  // Every third message gets a reply -(v + 1); replies are never answered.
  auto replyTo = [](int iValue) { return iValue >= 0 && iValue % 3 == 0; };
  TGUID replier;
  fBus.AddReceiver(replier, [&](TSimpleMQBus& ioBus, const ISimpleMQMessage& iMessage) {
    const auto* payload = dynamic_cast<const TSimpleMQPayload<int>*>(iMessage->GetPayload());
    if (payload && replyTo(payload->Data())) ioBus.PublishData(NullGUID, -(payload->Data() + 1));
  });
  TRecorder<int> first, second;
  auto firstReceiver = RecordingReceiver(first);
  auto secondReceiver = RecordingReceiver(second);

  std::vector<std::thread> publishers;
  publishers.reserve(kPublishers);
  for (int p = 0; p < kPublishers; ++p)
    publishers.emplace_back([this, p] {
      for (int r = 0; r < kRuns; ++r) {
        fBus.BeginRun();
        for (int k = 0; k < kRunLength; ++k) fBus.PublishData(NullGUID, p * kPublisherStride + r * kRunLength + k);
        fBus.EndRun();
      }
    });
  for (auto& publisher : publishers) publisher.join();

  size_t originals = size_t{kPublishers} * kRuns * kRunLength, replies = 0;
  for (int p = 0; p < kPublishers; ++p)
    for (int i = 0; i < kRuns * kRunLength; ++i) replies += replyTo(p * kPublisherStride + i) ? 1 : 0;
  const size_t total = originals + replies;
  ASSERT_TRUE(WaitFor([&] { return first.Count() >= total && second.Count() >= total; }))
      << first.Count() << " and " << second.Count() << " of " << total;
  const auto seen = first.Items();
  EXPECT_EQ(seen, second.Items());
  EXPECT_EQ(seen.size(), total);
  std::vector<int> next(kPublishers, 0);
  std::vector<std::vector<bool>> handedOut(kPublishers, std::vector<bool>(kRuns * kRunLength, false));
  for (int value : seen) {
    if (value >= 0) {
      int p = value / kPublisherStride, i = value % kPublisherStride;
      ASSERT_EQ(i, next[p]++) << "publisher " << p;
      handedOut[p][i] = true;
    } else {
      int origin = -value - 1;
      ASSERT_TRUE(handedOut[origin / kPublisherStride][origin % kPublisherStride]) << "reply before " << origin;
    }
  }
  fBus.RemoveReceiver(replier);
}

// A hand-out that fails on the publishing thread (out of memory while a receiver's batch grows)
// costs that message only: the bus is not left locked, and the same thread publishes again.
TEST_F(SimpleMQTest, AHandOutThatRunsOutOfMemoryLeavesTheBusWorking) {
  // A bus of its own, on a fresh thread (whose flood detection has no history): should the
  // failure leave the bus locked, it is left behind rather than hang the program at its end.
  auto bus = std::make_unique<TSimpleMQBus>();
  auto receiver = std::make_unique<TSimpleMQThreadReceiver>(*bus);
  TRecorder<int> got;
  receiver->SubscribeData<int>([&got](TSimpleMQReceiver&, const int& iValue) { got.Add(iValue); });
  bool failed = false;
  std::thread publisher([&] {
    auto message = NewSimpleMQDataMessage(NullGUID, NullGUID, 12);
    tFailingAllocations = 1;  // the receiver's first batch needs memory
    try {
      bus->Publish(std::move(message));
    } catch (const std::bad_alloc&) {
      failed = true;
    }
    tFailingAllocations = 0;
    bus->PublishData(NullGUID, 13);
  });
  publisher.join();
  ASSERT_TRUE(failed);
  if (!WaitFor([&] { return got.Count() > 0; }, 3s)) {
    ADD_FAILURE() << "the bus stopped handing out after a failed hand-out";
    (void)receiver.release();
    (void)bus.release();
    return;
  }
  EXPECT_EQ(got.Items(), std::vector<int>{13});
  TSimpleMQThreadReceiver late(*bus);  // the receiver table is free
}

// What a thread publishes inside a run reaches nobody before the run's end, then all of it in
// order; a nested run ends with the outer one, and a run leaves other buses alone.
TEST_F(SimpleMQTest, RunIsHandedOverAtItsEnd) {
  TRecorder<int> here, there;
  TSimpleMQBus other;
  TGUID hereHandle, thereHandle;
  auto record = [](TRecorder<int>& ioRecorder) {
    return [&ioRecorder](TSimpleMQBus&, const ISimpleMQMessage& iMessage) {
      ioRecorder.Add(dynamic_cast<const TSimpleMQPayload<int>*>(iMessage->GetPayload())->Data());
    };
  };
  fBus.AddReceiver(hereHandle, record(here));
  other.AddReceiver(thereHandle, record(there));
  fBus.BeginRun();
  fBus.PublishData(NullGUID, 7);
  fBus.BeginRun();
  fBus.PublishData(NullGUID, -3);
  fBus.EndRun();
  std::vector<ISimpleMQMessage> many;
  many.push_back(NewSimpleMQDataMessage(NullGUID, NullGUID, 42));
  fBus.PublishMany(many);
  other.PublishData(NullGUID, 5);
  ASSERT_TRUE(WaitFor([&] { return there.Count() == 1; }));
  EXPECT_TRUE(fBus.WaitUntilDispatched(10s));
  EXPECT_EQ(here.Count(), 0u);
  fBus.EndRun();
  ASSERT_TRUE(WaitFor([&] { return here.Count() == 3; }));
  EXPECT_EQ(here.Items(), (std::vector<int>{7, -3, 42}));
  fBus.PublishData(NullGUID, 9);  // no run open any more
  ASSERT_TRUE(WaitFor([&] { return here.Count() == 4; }));
  fBus.RemoveReceiver(hereHandle);
  other.RemoveReceiver(thereHandle);
}

TEST_F(SimpleMQTest, FailingHandlerDoesNotStopOthersOrLaterMessages) {
  TRecorder<int> after;
  TSimpleMQThreadReceiver receiver(fBus);
  receiver.SubscribeData<int>([](TSimpleMQReceiver&, const int&) { throw std::runtime_error("handler fails"); });
  receiver.CatchAll([](TSimpleMQReceiver&, const ISimpleMQMessage&) { throw 42; });
  receiver.SubscribeData<int>([&](TSimpleMQReceiver&, const int& iValue) { after.Add(iValue); });

  fBus.PublishData(NullGUID, 1);
  fBus.PublishData(NullGUID, 2);
  ASSERT_TRUE(WaitFor([&] { return after.Count() == 2; }));
  EXPECT_EQ(after.Items(), (std::vector<int>{1, 2}));
}

TEST_F(SimpleMQTest, LateReceiverMissesEarlierMessages) {
  TRecorder<int> early, late;
  auto first = RecordingReceiver(early);
  fBus.PublishData(NullGUID, 1);
  ASSERT_TRUE(WaitFor([&] { return early.Count() == 1; }));

  auto second = RecordingReceiver(late);
  fBus.PublishData(NullGUID, 2);
  ASSERT_TRUE(WaitFor([&] { return late.Count() == 1 && early.Count() == 2; }));
  EXPECT_EQ(late.Items(), std::vector<int>{2});
}

TEST_F(SimpleMQTest, SendToReachesOnlyTheAddressedReceiver) {
  TRecorder<int> a, b;
  auto receiverA = RecordingReceiver(a);
  auto receiverB = RecordingReceiver(b);
  receiverA->SendDataTo(receiverB->GetHandle(), 1);
  receiverA->SendDataTo(TGUID::NewGUID(), 2);  // nobody: dropped
  receiverA->PublishData(3);                   // broadcast, to mark the end
  ASSERT_TRUE(WaitFor([&] { return a.Count() == 1 && b.Count() == 2; }));
  EXPECT_EQ(a.Items(), std::vector<int>{3});
  EXPECT_EQ(b.Items(), (std::vector<int>{1, 3}));
}

// Many messages in one hand-over cross several dispatch turns; addressed and broadcast
// messages must still reach each receiver in publication order.
TEST_F(SimpleMQTest, LongRunMixingBroadcastAndAddressedKeepsOrder) {
  TRecorder<int> a, b;
  auto receiverA = RecordingReceiver(a);
  auto receiverB = RecordingReceiver(b);
  std::vector<ISimpleMQMessage> run;
  std::vector<int> expectedA, expectedB;
  for (int i = 0; i < 1500; ++i) {
    bool toA = i % 3 == 0;
    run.push_back(NewSimpleMQDataMessage(NullGUID, toA ? receiverA->GetHandle() : NullGUID, i));
    expectedA.push_back(i);
    if (!toA) expectedB.push_back(i);
  }
  fBus.PublishMany(run);
  EXPECT_TRUE(run.empty());
  ASSERT_TRUE(WaitFor([&] { return a.Count() == expectedA.size() && b.Count() == expectedB.size(); }));
  EXPECT_EQ(a.Items(), expectedA);
  EXPECT_EQ(b.Items(), expectedB);
}

TEST_F(SimpleMQTest, MessageCarriesSenderAndReceiver) {
  TRecorder<std::pair<TGUID, TGUID>> seen;
  TSimpleMQThreadReceiver receiver(fBus);
  receiver.CatchAll([&](TSimpleMQReceiver&, const ISimpleMQMessage& iMessage) {
    seen.Add({iMessage->GetSender(), iMessage->GetReceiver()});
  });
  receiver.PublishData(std::string("a"));
  receiver.SendTo(receiver.GetHandle(), std::make_unique<TSimpleMQPayload<int>>(5));
  ASSERT_TRUE(WaitFor([&] { return seen.Count() == 2; }));
  auto items = seen.Items();
  EXPECT_EQ(items[0].first, receiver.GetHandle());
  EXPECT_TRUE(items[0].second.IsEmpty());
  EXPECT_EQ(items[1].second, receiver.GetHandle());
}

TEST_F(SimpleMQTest, SubscriptionsFilterByPayloadClass) {
  TRecorder<std::string> texts;
  TRecorder<std::string> logs;
  TSimpleMQThreadReceiver receiver(fBus);
  receiver.SubscribeData<std::string>([&](TSimpleMQReceiver&, const std::string& iText) { texts.Add(iText); });
  receiver.Subscribe<TSimpleMQPayload<TLogMessage>>(
      [&](TSimpleMQReceiver&, const TSimpleMQPayload<TLogMessage>& iPayload) { logs.Add(iPayload.Data().Text); });

  fBus.PublishData(NullGUID, 7);
  fBus.PublishData(NullGUID, TLogMessage(llInfo, "", "log"));
  fBus.Publish(NullGUID, nullptr);  // no payload at all
  fBus.PublishData(NullGUID, std::string("text"));
  ASSERT_TRUE(WaitFor([&] { return texts.Count() == 1; }));
  EXPECT_EQ(texts.Items(), std::vector<std::string>{"text"});
  EXPECT_EQ(logs.Items(), std::vector<std::string>{"log"});
}

// A receiver is only handed what its handlers take: a busy receiver does not pile up messages
// it would ignore, and a later subscription widens what it gets.
TEST_F(SimpleMQTest, ReceiverQueuesOnlyPayloadsItSubscribed) {
  std::atomic<bool> release{false};
  std::atomic<int> strings{0};
  std::atomic<int> ints{0};
  TSimpleMQThreadReceiver receiver(fBus);
  receiver.SubscribeData<std::string>([&](TSimpleMQReceiver&, const std::string&) {
    while (!release) std::this_thread::sleep_for(1ms);
    ++strings;
  });
  fBus.PublishData(NullGUID, std::string("block"));
  bool blocked = WaitFor([&] { return receiver.GetQueueCount() == 1; });
  for (int i = 0; i < 100; ++i) fBus.PublishData(NullGUID, i);
  fBus.PublishData(NullGUID, std::string("queued"));
  bool onlyStrings = WaitFor([&] { return receiver.GetQueueCount() == 2; });
  release = true;  // before any assertion can leave the test with the handler stuck
  EXPECT_TRUE(blocked);
  EXPECT_TRUE(onlyStrings);
  ASSERT_TRUE(WaitFor([&] { return strings == 2; }));
  // Subscribed while no handler runs (a running handler holds the handler list).
  receiver.SubscribeData<int>([&](TSimpleMQReceiver&, const int&) { ++ints; });
  fBus.PublishData(NullGUID, 7);
  EXPECT_TRUE(WaitFor([&] { return ints == 1; }));
}

// A receiver's accept filter keeps the messages it turns down out of the queue (a blocked
// worker shows that they never queue), published one by one or as a run, and the others
// arrive in order.
TEST_F(SimpleMQTest, AcceptFilterKeepsTurnedDownMessagesOutOfTheQueue) {
  for (bool asRun : {false, true}) {
    SCOPED_TRACE(asRun ? "run" : "one by one");
    TGate gate;
    TRecorder<int> seen;
    TSimpleMQThreadReceiver receiver(fBus);
    receiver.SetAcceptFilter([](const TSimpleMQMessage& iMessage) {
      const auto* value = dynamic_cast<const TSimpleMQPayload<int>*>(iMessage.GetPayload());
      return !value || value->Data() % 3 != 0;
    });
    receiver.SubscribeData<std::string>([&](TSimpleMQReceiver&, const std::string&) { gate.Wait(); });
    receiver.SubscribeData<int>([&](TSimpleMQReceiver&, const int& iValue) { seen.Add(iValue); });
    fBus.PublishData(NullGUID, std::string("block"));
    bool blocked = WaitFor([&] { return receiver.GetQueueCount() == 1; });
    if (asRun) fBus.BeginRun();
    for (int i = 1; i <= 30; ++i) fBus.PublishData(NullGUID, i);
    if (asRun) fBus.EndRun();
    bool queued = WaitFor([&] { return fBus.GetQueueCount() == 0 && receiver.GetQueueCount() == 21; });
    gate.Open();
    EXPECT_TRUE(blocked);
    EXPECT_TRUE(queued) << receiver.GetQueueCount();
    ASSERT_TRUE(WaitFor([&] { return seen.Count() == 20; }));
    std::vector<int> expected;
    for (int i = 1; i <= 30; ++i)
      if (i % 3 != 0) expected.push_back(i);
    EXPECT_EQ(seen.Items(), expected);
  }
}

TEST_F(SimpleMQTest, HandlerMaySubscribeAnotherHandler) {
  TRecorder<int> added;
  TSimpleMQThreadReceiver receiver(fBus);
  std::atomic<bool> subscribed{false};
  receiver.SubscribeData<int>([&](TSimpleMQReceiver& iSender, const int&) {
    if (subscribed.exchange(true)) return;
    // Enough handlers to make the list grow while this one runs.
    for (int i = 0; i < 100; ++i) {
      iSender.SubscribeData<int>([&added, i](TSimpleMQReceiver&, const int& iValue) {
        if (i == 0) added.Add(iValue);
      });
    }
  });
  fBus.PublishData(NullGUID, 1);
  fBus.PublishData(NullGUID, 2);
  ASSERT_TRUE(WaitFor([&] { return added.Count() == 2; }));
  EXPECT_EQ(added.Items(), (std::vector<int>{1, 2}));
}

TEST_F(SimpleMQTest, SlowReceiverDelaysOnlyItself) {
  constexpr int kMessages = 10000;
  TGate gate;
  TSimpleMQThreadReceiver slow(fBus);
  slow.SubscribeData<int>([&](TSimpleMQReceiver&, const int&) { gate.Wait(); });
  TRecorder<int> fast;
  auto fastReceiver = RecordingReceiver(fast);

  for (int i = 0; i < kMessages; ++i) fBus.PublishData(NullGUID, i);  // returns although slow is stuck
  EXPECT_TRUE(WaitFor([&] { return fast.Count() == kMessages; }));
  EXPECT_TRUE(WaitFor([&] { return slow.GetQueueCount() == kMessages; }));
  gate.Open();
}

TEST_F(SimpleMQTest, DestroyingReceiverWithFullQueueReturnsPromptly) {
  constexpr int kMessages = 20000;
  std::atomic<int> handled{0};
  TGate gate;
  auto receiver = std::make_unique<TSimpleMQThreadReceiver>(fBus);
  receiver->SubscribeData<int>([&](TSimpleMQReceiver&, const int&) {
    gate.Wait();
    handled++;
    std::this_thread::sleep_for(1ms);  // a slow device: working off the queue would take ~20 s
  });
  for (int i = 0; i < kMessages; ++i) fBus.PublishData(NullGUID, i);
  ASSERT_TRUE(WaitFor([&] { return receiver->GetQueueCount() == kMessages; }));

  gate.Open();
  auto start = std::chrono::steady_clock::now();
  receiver.reset();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 5s);
  EXPECT_LT(handled.load(), kMessages / 2);
}

// A receiver stuck behind its device while a peer floods the bus: states beyond the bound are
// merged per parameter, log lines dropped and counted, other messages kept; once it catches up
// it has seen every parameter's newest state and never an older one after a newer.
TEST_F(SimpleMQTest, LaggingReceiverKeepsTheNewestStatePerParameterAndCountsDroppedLogLines) {
  struct Case {
    const char* Name;
    bool InRuns;  // handed over in runs (several messages per hand-out) or one by one
  };
  const Case cases[] = {{"one by one", false}, {"in runs", true}};
  constexpr size_t kBound = 64;
  constexpr int kParameters = 7;
  constexpr int kRounds = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TGate gate;
    std::atomic<bool> held{false};
    TSimpleMQThreadReceiver receiver(fBus);
    receiver.SetQueueBound(kBound);
    std::mutex lock;
    std::map<std::string, std::vector<double>> states;  // by parameter, in arrival order
    std::vector<int> others;
    std::vector<std::string> logs;
    receiver.SubscribeData<int>([&](TSimpleMQReceiver&, const int& iValue) {
      if (iValue < 0) {
        held = true;
        gate.Wait();
        return;
      }
      std::lock_guard guard(lock);
      others.push_back(iValue);
    });
    receiver.SubscribeData<TParameterStateChangeMessage>(
        [&](TSimpleMQReceiver&, const TParameterStateChangeMessage& iMessage) {
          std::lock_guard guard(lock);
          states[iMessage.Parameter].push_back(iMessage.State.CurrentValue.FloatValue);
        });
    receiver.SubscribeData<TLogMessage>([&](TSimpleMQReceiver&, const TLogMessage& iMessage) {
      std::lock_guard guard(lock);
      logs.push_back(iMessage.Text);
    });

    fBus.PublishData(NullGUID, -1);
    ASSERT_TRUE(WaitFor([&] { return held.load(); }));
    size_t peak = 0;
    for (int round = 0; round < kRounds; ++round) {
      if (c.InRuns) fBus.BeginRun();
      for (int p = 0; p < kParameters; ++p) {
        TParameterState state;
        state.CurrentValue = round * 0.5 - p * 6.5;
        state.ValueKnown = true;
        fBus.PublishData(NullGUID, TParameterStateChangeMessage("Console", "P" + std::to_string(p), state));
      }
      fBus.PublishData(NullGUID, TLogMessage(llDebug, "Console", "Frame ignored"));
      fBus.PublishData(NullGUID, round);
      if (c.InRuns) fBus.EndRun();
      peak = std::max(peak, receiver.GetQueueCount());
    }
    ASSERT_TRUE(fBus.WaitUntilDispatched(10s));
    peak = std::max(peak, receiver.GetQueueCount());
    // The bound, the held message, one waiting state per parameter and the messages that are
    // kept whatever the bound (one int per round).
    EXPECT_LE(peak, kBound + 1 + kParameters + kRounds);
    EXPECT_GT(receiver.GetCoalescedCount(), 0U);
    EXPECT_GT(receiver.GetDroppedLogCount(), 0U);
    gate.Open();
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard guard(lock);
      return others.size() == kRounds;
    }));
    ASSERT_TRUE(WaitFor([&] { return receiver.GetQueueCount() == 0; }));

    std::lock_guard guard(lock);
    std::vector<int> expectedOthers(kRounds);
    for (int i = 0; i < kRounds; ++i) expectedOthers[i] = i;
    EXPECT_EQ(others, expectedOthers);
    size_t delivered = 0;
    for (int p = 0; p < kParameters; ++p) {
      const auto& seen = states["P" + std::to_string(p)];
      ASSERT_FALSE(seen.empty());
      EXPECT_DOUBLE_EQ(seen.back(), (kRounds - 1) * 0.5 - p * 6.5) << "P" << p;
      EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end(), std::less_equal<>())) << "P" << p << " went back";
      delivered += seen.size();
    }
    EXPECT_EQ(delivered + receiver.GetCoalescedCount(), size_t{kParameters} * kRounds);
    auto notices = std::count_if(logs.begin(), logs.end(), [](const std::string& iText) {
      return iText.find("log lines dropped") != std::string::npos;
    });
    EXPECT_GE(notices, 1);
    uint64_t reported = 0;
    for (const auto& text : logs)
      if (auto at = text.find(" log lines dropped"); at != std::string::npos)
        reported += std::stoull(text.substr(0, at));
    EXPECT_EQ(reported, receiver.GetDroppedLogCount());
    EXPECT_EQ(logs.size() - notices + receiver.GetDroppedLogCount(), size_t{kRounds});
  }
}

// An orderly shutdown loses nothing: once the bus has handed out what was published, a receiver
// that drains on stop handles all of it, in order, though it is destroyed at once.
TEST_F(SimpleMQTest, WaitUntilDispatchedThenADrainingReceiverHandlesEveryMessage) {
  constexpr int kMessages = 20000;
  std::vector<int> handled;  // receiver thread only, read after it has ended
  int turns = 0;
  auto receiver = std::make_unique<TSimpleMQThreadReceiver>(
      fBus, [&turns] { ++turns; }, true);
  receiver->SubscribeData<int>([&](TSimpleMQReceiver&, const int& iValue) { handled.push_back(iValue); });
  for (int i = 0; i < kMessages; ++i) fBus.PublishData(NullGUID, i);
  ASSERT_TRUE(fBus.WaitUntilDispatched(10s));
  receiver.reset();
  ASSERT_EQ(handled.size(), static_cast<size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(handled[i], i);
  EXPECT_GE(turns, 1);
}

// The dispatch thread is held by a callback that breaks the rule and waits. A run that long is
// never handed out on the publishing thread, which would wait here instead.
TEST_F(SimpleMQTest, WaitUntilDispatchedGivesUpWhileTheDispatcherIsHeld) {
  TGate gate;
  std::atomic<int> calls{0};
  TGUID handle;
  fBus.AddReceiver(handle, [&](TSimpleMQBus&, const ISimpleMQMessage&) {
    if (++calls == 1) gate.Wait();
  });
  std::vector<ISimpleMQMessage> run;
  run.reserve(1000);
  for (int i = 0; i < 1000; ++i) run.push_back(NewSimpleMQDataMessage(NullGUID, NullGUID, i));
  fBus.PublishMany(run);
  ASSERT_TRUE(WaitFor([&] { return calls.load() == 1; }));
  EXPECT_FALSE(fBus.WaitUntilDispatched(50ms));
  gate.Open();
  EXPECT_TRUE(fBus.WaitUntilDispatched(10s));
  EXPECT_EQ(calls.load(), 1000);
  fBus.RemoveReceiver(handle);
}

// A plain receive callback registered with the bus: called once per message in order, and one
// that throws costs only itself that message.
TEST_F(SimpleMQTest, PlainReceiveCallbacksGetEveryMessageEvenBesideAFailingOne) {
  TRecorder<int> plain;
  std::atomic<int> failingCalls{0};
  TGUID plainHandle, failingHandle;
  auto valueOf = [](const ISimpleMQMessage& iMessage) {
    return dynamic_cast<const TSimpleMQPayload<int>*>(iMessage->GetPayload())->Data();
  };
  fBus.AddReceiver(failingHandle, [&](TSimpleMQBus&, const ISimpleMQMessage&) {
    ++failingCalls;
    throw std::runtime_error("cannot take it");
  });
  fBus.AddReceiver(plainHandle, [&](TSimpleMQBus&, const ISimpleMQMessage& iMessage) { plain.Add(valueOf(iMessage)); });
  std::vector<ISimpleMQMessage> run;
  run.reserve(600);
  for (int i = 0; i < 600; ++i) run.push_back(NewSimpleMQDataMessage(NullGUID, NullGUID, i));
  fBus.PublishMany(run);
  ASSERT_TRUE(WaitFor([&] { return plain.Count() == 600; }));
  std::vector<int> expected(600);
  for (int i = 0; i < 600; ++i) expected[i] = i;
  EXPECT_EQ(plain.Items(), expected);
  EXPECT_EQ(failingCalls.load(), 600);
  fBus.RemoveReceiver(failingHandle);
  fBus.RemoveReceiver(plainHandle);
}

TEST_F(SimpleMQTest, MessagesWithoutReceiversAreDropped) {
  auto payload = std::make_shared<int>(0);
  std::weak_ptr<int> alive = payload;
  fBus.PublishData(NullGUID, std::move(payload));
  EXPECT_TRUE(WaitFor([&] { return alive.expired(); }));
}

// A GUI thread stand-in: tasks posted from any thread run on the thread that calls RunUntil.
class TEventLoop {
 public:
  void Post(std::function<void()> iTask) {
    std::lock_guard lock(fLock);
    fTasks.push_back(std::move(iTask));
    fCondition.notify_all();
  }
  bool RunUntil(const std::function<bool()>& iDone, std::chrono::milliseconds iTimeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + iTimeout;
    while (!iDone()) {
      std::unique_lock lock(fLock);
      if (!fCondition.wait_until(lock, deadline, [this] { return !fTasks.empty(); })) return iDone();
      auto task = std::move(fTasks.front());
      fTasks.pop_front();
      lock.unlock();
      task();
    }
    return true;
  }
  size_t PendingTasks() {
    std::lock_guard lock(fLock);
    return fTasks.size();
  }

 private:
  std::mutex fLock;
  std::condition_variable fCondition;
  std::deque<std::function<void()>> fTasks;
};

TEST_F(SimpleMQTest, GUIReceiverRunsHandlersOnTheLoopThreadInOrder) {
  TEventLoop loop;
  std::vector<int> got;  // touched by the loop thread only, which is this thread
  bool otherThread = false;
  auto self = std::this_thread::get_id();
  TSimpleMQVCLReceiver receiver(fBus, [&](std::function<void()> iTask) { loop.Post(std::move(iTask)); });
  receiver.SubscribeData<int>([&](TSimpleMQReceiver&, const int& iValue) {
    otherThread |= std::this_thread::get_id() != self;
    got.push_back(iValue);
    if (iValue == 1) throw std::runtime_error("isolated");
  });
  std::thread publisher([&] {
    for (int i = 0; i < 1000; ++i) fBus.PublishData(NullGUID, i);
  });
  EXPECT_TRUE(loop.RunUntil([&] { return got.size() == 1000; }));
  publisher.join();
  EXPECT_FALSE(otherThread);
  for (int i = 0; i < static_cast<int>(got.size()); ++i) ASSERT_EQ(got[i], i);
}

TEST_F(SimpleMQTest, GUIReceiverDestroyedWithPostedTasksPending) {
  TEventLoop loop;
  int handled = 0;
  auto receiver =
      std::make_unique<TSimpleMQVCLReceiver>(fBus, [&](std::function<void()> iTask) { loop.Post(std::move(iTask)); });
  receiver->SubscribeData<int>([&](TSimpleMQReceiver&, const int&) { handled++; });
  fBus.PublishData(NullGUID, 1);
  ASSERT_TRUE(WaitFor([&] { return loop.PendingTasks() > 0; }));
  receiver.reset();
  loop.RunUntil([&] { return loop.PendingTasks() == 0; }, 1s);
  EXPECT_EQ(handled, 0);
}

}  // namespace
}  // namespace quintor
