#pragma once

// Rule scripts: one fresh Lua 5.3 state per run, with the source parameter as globals and
// "setparameter" and "print" to act on the gateway.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "Classes/ParameterValue.h"
#include "Classes/SharedRecords.h"

struct lua_State;
struct lua_Debug;

namespace quintor {

// The script compiled, not run: nothing when it is valid Lua, else Lua's message with the line
// ("LUA Script:3: 'end' expected near <eof>"). The rule editor checks before it keeps a script.
std::optional<std::string> CheckLuaSyntax(const std::string& iScript);

// What a script can reach of the engine.
struct TEngineLuaHost {
  std::function<void(const std::string& iText)> Print;                          // one "LUA: ..." line
  std::function<void(const TSetParameterValueMessage& iMessage)> SetParameter;  // a set request
};

// Threads: created, run and freed on one thread (the converter's).
class TEngineLua {
 public:
  // A script that runs longer is stopped with a run-time error, so routing goes on.
  static constexpr std::chrono::milliseconds RunTimeLimit{1000};
  // A script that allocates more fails with a memory error instead of taking the machine.
  static constexpr size_t MemoryLimit = 64 * 1024 * 1024;

  TEngineLua(TEngineLuaHost iHost, std::string iConnection, std::string iParameter, TParameterState iState);
  ~TEngineLua();
  TEngineLua(const TEngineLua&) = delete;
  TEngineLua& operator=(const TEngineLua&) = delete;

  // Creates the state with the standard libraries, the two functions and the five globals.
  void Open();
  // Lua's status: 0 success, 2 run-time error, 3 syntax error, 4 out of memory.
  int DoString(const std::string& iScript);
  // The error text of the last failed DoString.
  const std::string& GetLastError() const { return fLastError; }

 private:
  static void* Allocate(void* iSelf, void* iBlock, size_t iOldSize, size_t iNewSize);
  static int LuaPrint(lua_State* L);
  static int LuaSetParameter(lua_State* L);
  static void CountHook(lua_State* L, lua_Debug* iDebug);
  static TEngineLua& Self(lua_State* L);

  TEngineLuaHost fHost;
  std::string fConnection;
  std::string fParameter;
  TParameterState fState;
  lua_State* fLua = nullptr;
  size_t fAllocated = 0;
  std::chrono::steady_clock::time_point fDeadline;
  std::string fLastError;
};

}  // namespace quintor
