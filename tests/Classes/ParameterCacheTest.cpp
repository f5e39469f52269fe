#include "Classes/ParameterCache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "Classes/Utils.h"
#include "TestSupport.h"

namespace quintor {
namespace {

using test::WaitFor;

TParameterInfo Info(const std::string& iID, TParameterValueType iType, const std::string& iCaption = "",
                    const std::string& iDescription = "") {
  return TParameterInfo(iID, iCaption, iDescription, TParameterValueDefinition::Create(iType), {tsCanRead});
}

TParameterState State(TParameterValue iValue, int64_t iSeq = 1) {
  TParameterState state;
  state.CurrentValue = std::move(iValue);
  state.ValueKnown = true;
  state.UpdateSeq = iSeq;
  state.StateUpdated = 44000;
  return state;
}

class ParameterCacheTest : public ::testing::Test {
 protected:
  ParameterCacheTest() : fCache(fBus), fPublisher(fBus) {}

  // Publishes a state change and waits until the cache has it.
  void PublishState(const std::string& iConnection, const std::string& iParameter, TParameterState iState) {
    int64_t seq = iState.UpdateSeq;
    fPublisher.PublishData(TParameterStateChangeMessage(iConnection, iParameter, std::move(iState)));
    ASSERT_TRUE(WaitFor([&] {
      TParameterState state;
      return fCache.TryGetParameterState(iConnection, iParameter, state) && state.UpdateSeq == seq;
    }));
  }
  std::vector<std::string> IDsOf(const std::string& iConnection) {
    std::vector<std::string> ids;
    for (const auto& item : fCache.GetParameterCache(iConnection)) ids.push_back(item.Info.ID);
    return ids;
  }

  TSimpleMQBus fBus;
  TParameterCache fCache;
  TSimpleMQThreadReceiver fPublisher;
};

TEST_F(ParameterCacheTest, StateChangeOfUndeclaredParameterDeclaresItWithTheValuesType) {
  struct Case {
    const char* Parameter;
    TParameterValue Value;
    TParameterValueType Expected;
  };
  const Case cases[] = {
      {"dyn/int", TParameterValue(int64_t{3}), pvtInteger},
      {"dyn/float", TParameterValue(1.5), pvtFloat},
      {"dyn/bool", TParameterValue(true), pvtBoolean},
      {"dyn/text", TParameterValue("on air"), pvtString},
      {"dyn/trigger", TParameterValue::NewTrigger(), pvtTrigger},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Parameter);
    PublishState("c1", c.Parameter, State(c.Value));
    TParameterCacheItem item;
    ASSERT_TRUE(fCache.TryGetParameterCacheItem("c1", c.Parameter, item));
    EXPECT_TRUE(item.IsDynamic);
    EXPECT_EQ(item.Info.ID, c.Parameter);
    EXPECT_EQ(item.Info.ValueDefinition.ValueType, c.Expected);
    EXPECT_EQ(item.State.CurrentValue.ValueType, c.Expected);
    EXPECT_TRUE(item.State.ValueKnown);
    EXPECT_EQ(fCache.GetCaptionOfParameterPath(std::string("c1/") + c.Parameter, "default"), "");
  }
}

TEST_F(ParameterCacheTest, LaterStateReplacesWholeStateButNotTheDeclaredType) {
  fCache.SetStaticParameters("c1", {Info("level", pvtInteger)});
  PublishState("c1", "level", State(TParameterValue(int64_t{5}), 7));
  PublishState("c1", "level", State(TParameterValue(2.5), 3));  // older sequence still wins: no comparison
  TParameterCacheItem item;
  ASSERT_TRUE(fCache.TryGetParameterCacheItem("c1", "level", item));
  EXPECT_EQ(item.State.UpdateSeq, 3);
  EXPECT_EQ(item.State.CurrentValue.ValueType, pvtFloat);
  EXPECT_EQ(item.Info.ValueDefinition.ValueType, pvtInteger);
  EXPECT_FALSE(item.IsDynamic);
}

TEST_F(ParameterCacheTest, StaticRedeclarationKeepsTheStateAndChangesOnlyTheTypeMarker) {
  fCache.SetStaticParameters("c1", {Info("gain", pvtInteger, "Gain")});
  PublishState("c1", "gain", State(TParameterValue(int64_t{12}), 4));

  fCache.SetStaticParameters("c1", {Info("gain", pvtFloat, "Gain dB")});
  TParameterCacheItem item;
  ASSERT_TRUE(fCache.TryGetParameterCacheItem("c1", "gain", item));
  EXPECT_EQ(item.Info.Caption, "Gain dB");
  EXPECT_EQ(item.State.CurrentValue.ValueType, pvtFloat);
  EXPECT_EQ(item.State.CurrentValue.IntegerValue, 12);
  EXPECT_TRUE(item.State.ValueKnown);
  EXPECT_EQ(item.State.UpdateSeq, 4);
  EXPECT_EQ(item.State.StateUpdated, 44000);
  EXPECT_EQ(fCache.GetCaptionOfParameterPath("c1/gain", ""), "Gain dB");
}

// Every part of a declaration comes back as given, whatever the cache keeps apart, and a
// re-declaration without the optional parts leaves none of the earlier ones behind.
TEST_F(ParameterCacheTest, DeclarationsComeBackWhole) {
  auto withPickList = TParameterValueDefinition::NewString();
  withPickList.StringPickList = "on\noff\nhot";
  auto withMapping = TParameterValueDefinition::NewFloatWithRange(-6.5, 12.5);
  withMapping.CaptionMapping = "-6.5=Mute";
  const std::vector<TParameterInfo> declared = {
      TParameterInfo("fader/1", "Fader 1", "Main level", TParameterValueDefinition::NewIntegerWithRange(5, 120),
                     {tsCanRead, tsCanWrite, tsFeedback}),
      TParameterInfo("gain/2", "Gain 2", "", withMapping, {tsCanRead}),
      TParameterInfo("mode", "Mode", "", withPickList, {tsCanWrite, tsCanRequest}),
      TParameterInfo("logic/3", "Logic 3", "Talkback", TParameterValueDefinition::NewBoolean(), {tsCanRead}),
      TParameterInfo("fire", "", "", TParameterValueDefinition::NewTrigger(), {}),
      TParameterInfo("count", "Count", "", TParameterValueDefinition::NewInteger(), {tsCanRead}),
  };
  auto expectSame = [](const TParameterInfo& iGot, const TParameterInfo& iWanted) {
    EXPECT_EQ(iGot.ID, iWanted.ID);
    EXPECT_EQ(iGot.Caption, iWanted.Caption) << iWanted.ID;
    EXPECT_EQ(iGot.Description, iWanted.Description) << iWanted.ID;
    EXPECT_EQ(iGot.Flags.Bits(), iWanted.Flags.Bits()) << iWanted.ID;
    EXPECT_TRUE(iGot.ValueDefinition == iWanted.ValueDefinition) << iWanted.ID;
  };
  fCache.SetStaticParameters("c1", {declared.begin(), declared.begin() + 3});
  for (auto it = declared.begin() + 3; it != declared.end(); ++it) fCache.DeclareDynamicParameter("c1", *it);
  for (const auto& info : declared) {
    TParameterInfo got;
    ASSERT_TRUE(fCache.TryGetParameterInfo("c1", info.ID, got)) << info.ID;
    expectSame(got, info);
  }
  auto listed = fCache.GetParametersOfConnection("c1");
  ASSERT_EQ(listed.size(), declared.size());
  for (const auto& got : listed) {
    auto wanted = std::find_if(declared.begin(), declared.end(), [&](const auto& i) { return i.ID == got.ID; });
    ASSERT_NE(wanted, declared.end());
    expectSame(got, *wanted);
  }

  auto plain = TParameterInfo("fader/1", "Fader 1", "", TParameterValueDefinition::Create(pvtInteger), {tsCanRead});
  fCache.SetStaticParameters("c1", {plain});
  TParameterInfo got;
  ASSERT_TRUE(fCache.TryGetParameterInfo("c1", "fader/1", got));
  expectSame(got, plain);
  EXPECT_EQ(fCache.GetCaptionOfParameterPath("c1/fader/1", "?"), "Fader 1");

  // First seen through a state: the declared type follows the value, over a plain definition.
  PublishState("c1", "level/9", State(TParameterValue(12.5)));
  ASSERT_TRUE(fCache.TryGetParameterInfo("c1", "level/9", got));
  expectSame(got,
             TParameterInfo("level/9", "", "", TParameterValueDefinition::Create(pvtFloat), {tsCanRead, tsCanWrite}));
}

TEST_F(ParameterCacheTest, StaticListRemovesOnlyDynamicItemsMissingFromIt) {
  fCache.SetStaticParameters("c1", {Info("a", pvtBoolean), Info("b", pvtBoolean)});
  fCache.DeclareDynamicParameter("c1", Info("declared", pvtString));
  PublishState("c1", "reported", State(TParameterValue(true)));
  PublishState("c1", "listed-later", State(TParameterValue(true)));

  // A dynamic item listed statically stays, and stays dynamic.
  fCache.SetStaticParameters("c1", {Info("a", pvtBoolean), Info("listed-later", pvtBoolean)});
  EXPECT_EQ(IDsOf("c1"), (std::vector<std::string>{"a", "b", "listed-later"}));
  TParameterCacheItem item;
  ASSERT_TRUE(fCache.TryGetParameterCacheItem("c1", "listed-later", item));
  EXPECT_TRUE(item.IsDynamic);

  fCache.SetStaticParameters("c1", {});
  EXPECT_EQ(IDsOf("c1"), (std::vector<std::string>{"a", "b"}));
}

TEST_F(ParameterCacheTest, DynamicDeclarationSetsTypeOnlyWhenNewAndAnnouncesIt) {
  std::mutex lock;
  std::vector<std::pair<TGUID, TDeclareParameterMessage>> announced;
  TSimpleMQThreadReceiver listener(fBus);
  listener.CatchAll([&](TSimpleMQReceiver&, const ISimpleMQMessage& iMessage) {
    if (auto* payload = dynamic_cast<const TSimpleMQPayload<TDeclareParameterMessage>*>(iMessage->GetPayload())) {
      std::lock_guard guard(lock);
      announced.emplace_back(iMessage->GetSender(), payload->Data());
    }
  });

  PublishState("c1", "x", State(TParameterValue(int64_t{1})));
  fCache.DeclareDynamicParameter("c1", Info("x", pvtString, "X", "cross"));
  fCache.DeclareDynamicParameter("c1", Info("y", pvtFloat, "Y"));

  TParameterCacheItem x, y;
  ASSERT_TRUE(fCache.TryGetParameterCacheItem("c1", "x", x));
  ASSERT_TRUE(fCache.TryGetParameterCacheItem("c1", "y", y));
  EXPECT_EQ(x.Info.ValueDefinition.ValueType, pvtString);
  EXPECT_EQ(x.State.CurrentValue.ValueType, pvtInteger);  // the state was there first
  EXPECT_EQ(y.State.CurrentValue.ValueType, pvtFloat);
  EXPECT_FALSE(y.State.ValueKnown);
  EXPECT_EQ(fCache.GetCaptionOfParameterPath("c1/x", ""), "X (cross)");

  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard guard(lock);
    return announced.size() == 2;
  }));
  std::lock_guard guard(lock);
  EXPECT_EQ(announced[0].second.Connection, "c1");
  EXPECT_EQ(announced[0].second.Info.ID, "x");
  EXPECT_EQ(announced[1].second.Info.ID, "y");
  EXPECT_FALSE(announced[0].first.IsEmpty());  // sent by the cache's own receiver
  EXPECT_NE(announced[0].first, listener.GetHandle());
}

TEST_F(ParameterCacheTest, ListsAreInNaturalOrder) {
  fCache.SetStaticParameters("c1", {Info("logic/10", pvtBoolean), Info("logic/2", pvtBoolean),
                                    Info("Logic/3", pvtBoolean), Info("fader/1/level", pvtFloat)});
  const std::vector<std::string> expected{"fader/1/level", "logic/2", "Logic/3", "logic/10"};
  EXPECT_EQ(IDsOf("c1"), expected);
  std::vector<std::string> infos;
  for (const auto& info : fCache.GetParametersOfConnection("c1")) infos.push_back(info.ID);
  EXPECT_EQ(infos, expected);
  EXPECT_TRUE(fCache.GetParameterCache("unknown").empty());
  EXPECT_TRUE(fCache.GetParametersOfConnection("unknown").empty());
}

// Pages follow the listing order and see every change of the parameter set between them (the
// order kept for them must never point at an item that went).
TEST_F(ParameterCacheTest, PagesFollowTheListAndItsChanges) {
  fCache.DeclareDynamicParameter("c1", Info("gone", pvtString));
  fCache.SetStaticParameters("c1", {Info("logic/10", pvtBoolean), Info("logic/2", pvtBoolean),
                                    Info("Logic/2", pvtBoolean), Info("fader/1/level", pvtFloat)});
  auto page = [&](bool iFromStart, const std::string& iAfter, size_t iCount) {
    std::vector<std::string> ids;
    for (const auto& item : fCache.GetParameterCachePage("c1", iFromStart, iAfter, iCount)) ids.push_back(item.Info.ID);
    return ids;
  };
  using TIDs = std::vector<std::string>;
  // "Logic/2" and "logic/2" tie in the natural order; their bytes decide.
  EXPECT_EQ(IDsOf("c1"), (TIDs{"fader/1/level", "Logic/2", "logic/2", "logic/10"}));
  EXPECT_EQ(page(true, "", 2), (TIDs{"fader/1/level", "Logic/2"}));
  EXPECT_EQ(page(false, "Logic/2", 2), (TIDs{"logic/2", "logic/10"}));
  EXPECT_EQ(page(false, "logic/10", 2), TIDs{});
  EXPECT_EQ(page(false, "a", 0), TIDs{});
  // An ID that is no longer there still marks the place.
  EXPECT_EQ(page(false, "logic/3", 5), (TIDs{"logic/10"}));
  PublishState("c1", "logic/5", State(TParameterValue(true)));
  EXPECT_EQ(page(false, "logic/2", 5), (TIDs{"logic/5", "logic/10"}));
  fCache.SetStaticParameters("c1", {Info("logic/2", pvtBoolean)});  // the dynamic ones go
  EXPECT_EQ(page(true, "", 10), (TIDs{"fader/1/level", "Logic/2", "logic/2", "logic/10"}));
  fCache.RemoveConnection("c1");
  EXPECT_EQ(page(true, "", 10), TIDs{});
  fCache.SetStaticParameters("c1", {Info("x", pvtBoolean)});
  EXPECT_EQ(page(true, "", 10), TIDs{"x"});
  EXPECT_TRUE(fCache.GetParameterCachePage("unknown", true, "", 10).empty());
}

TEST_F(ParameterCacheTest, RemoveConnectionKeepsCaptions) {
  fCache.SetStaticParameters("c1", {Info("logic/1", pvtBoolean, "Logic 1", "Mic")});
  fCache.SetStaticParameters("c2", {Info("logic/1", pvtBoolean, "Other")});
  PublishState("c1", "logic/1", State(TParameterValue(true)));

  fCache.RemoveConnection("c1");
  TParameterState state;
  EXPECT_FALSE(fCache.TryGetParameterState("c1", "logic/1", state));
  TParameterInfo info;
  EXPECT_FALSE(fCache.TryGetParameterInfo("c1", "logic/1", info));
  EXPECT_EQ(fCache.GetConnections(), std::vector<std::string>{"c2"});
  EXPECT_EQ(fCache.GetCaptionOfParameterPath("c1/logic/1", "default"), "Logic 1 (Mic)");
  EXPECT_EQ(fCache.GetCaptionOfParameterPath("c1/logic/2", "default"), "default");
  EXPECT_TRUE(fCache.TryGetParameterInfo("c2", "logic/1", info));
}

TEST_F(ParameterCacheTest, KeysAreCaseSensitive) {
  fCache.SetStaticParameters("c1", {Info("Logic/1", pvtBoolean)});
  TParameterInfo info;
  EXPECT_FALSE(fCache.TryGetParameterInfo("c1", "logic/1", info));
  EXPECT_FALSE(fCache.TryGetParameterInfo("C1", "Logic/1", info));
  EXPECT_TRUE(fCache.TryGetParameterInfo("c1", "Logic/1", info));
}

TEST_F(ParameterCacheTest, ConcurrentWritersAndReaders) {
  // Writers on three threads (bus states and static declarations for c1, dynamic declarations
  // for c2) while a reader checks that every copy it gets is whole: a state of p/k always holds
  // a value that ends in the digit k, a declared item always has its own caption and type.
  constexpr int kRounds = 300;
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::atomic<int> seen{0};
  std::thread reader([&] {
    // One whole turn after the writers are done, so the reader sees their states at least once.
    for (bool last = false; !last;) {
      last = stop;
      auto items = fCache.GetParameterCache("c1");
      for (size_t i = 1; i < items.size(); ++i)
        if (CompareTextLogical(items[i - 1].Info.ID, items[i].Info.ID) > 0) ++wrong;
      for (const auto& item : items) {
        if (!item.State.ValueKnown || item.Info.ID.size() != 3) continue;  // p/0 to p/9
        ++seen;
        if (item.State.CurrentValue.AsInteger() % 10 != item.Info.ID.back() - '0') ++wrong;
      }
      for (const auto& item : fCache.GetParameterCache("c2"))
        if (item.Info.Caption != "Dyn " + item.Info.ID.substr(2) || item.Info.ValueDefinition.ValueType != pvtFloat ||
            !item.IsDynamic)
          ++wrong;
      TParameterCacheItem item;
      if (fCache.TryGetParameterCacheItem("c1", "p/1", item) && item.State.ValueKnown &&
          item.State.CurrentValue.AsInteger() % 10 != 1)
        ++wrong;
    }
  });
  std::thread declarer([&] {
    for (int i = 0; i < kRounds; ++i)
      fCache.DeclareDynamicParameter("c2", Info("d/" + std::to_string(i), pvtFloat, "Dyn " + std::to_string(i)));
  });
  for (int i = 0; i < kRounds; ++i) {
    fPublisher.PublishData(
        TParameterStateChangeMessage("c1", "p/" + std::to_string(i % 10), State(TParameterValue(int64_t{i}), i)));
    if (i % 50 == 0) fCache.SetStaticParameters("c1", {Info("p/1", pvtInteger)});
  }
  declarer.join();
  PublishState("c1", "p/last", State(TParameterValue(true), 1000));
  stop = true;
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(seen.load(), 0);

  // The last state of each parameter wins; p/1 stays static, the others came back as dynamic.
  for (int k = 0; k < 10; ++k) {
    SCOPED_TRACE(k);
    TParameterCacheItem item;
    ASSERT_TRUE(fCache.TryGetParameterCacheItem("c1", "p/" + std::to_string(k), item));
    EXPECT_EQ(item.State.CurrentValue.AsInteger(), 290 + k);
    EXPECT_EQ(item.IsDynamic, k != 1);
  }
  auto declared = fCache.GetParameterCache("c2");
  ASSERT_EQ(declared.size(), static_cast<size_t>(kRounds));
  EXPECT_EQ(declared.back().Info.ID, "d/299");
  EXPECT_EQ(fCache.GetCaptionOfParameterPath("c2/d/123", "none"), "Dyn 123");
}

}  // namespace
}  // namespace quintor
