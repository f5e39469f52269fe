#include "Classes/EngineLua.h"

#include <lua.hpp>

#include <cstdlib>

#include "Classes/Exceptions.h"
#include "Classes/Utils.h"

namespace quintor {

namespace {

// Lua checks the clock hook every this many instructions.
constexpr int HookInstructionCount = 10000;

// A path, connection or parameter argument: strings as they are, numbers as their text.
bool ArgumentText(lua_State* L, int iIndex, std::string& oText) {
  int type = lua_type(L, iIndex);
  if (type != LUA_TSTRING && type != LUA_TNUMBER) return false;
  size_t length = 0;
  lua_pushvalue(L, iIndex);  // a copy, so the number on the stack is not turned into text
  const char* text = lua_tolstring(L, -1, &length);
  oText.assign(text, length);
  lua_pop(L, 1);
  return true;
}

bool ArgumentValue(lua_State* L, int iIndex, TParameterValue& oValue) {
  switch (lua_type(L, iIndex)) {
    case LUA_TNUMBER: oValue = TParameterValue(static_cast<double>(lua_tonumber(L, iIndex))); return true;
    case LUA_TBOOLEAN: oValue = TParameterValue(lua_toboolean(L, iIndex) != 0); return true;
    case LUA_TSTRING: {
      if (lua_isnumber(L, iIndex)) {
        oValue = TParameterValue(static_cast<double>(lua_tonumber(L, iIndex)));
        return true;
      }
      size_t length = 0;
      const char* text = lua_tolstring(L, iIndex, &length);
      oValue = TParameterValue(std::string(text, length));
      return true;
    }
    default: return false;
  }
}

}  // namespace

TEngineLua::TEngineLua(TEngineLuaHost iHost, std::string iConnection, std::string iParameter, TParameterState iState)
    : fHost(std::move(iHost)),
      fConnection(std::move(iConnection)),
      fParameter(std::move(iParameter)),
      fState(std::move(iState)) {}

TEngineLua::~TEngineLua() {
  if (fLua) lua_close(fLua);
}

void* TEngineLua::Allocate(void* iSelf, void* iBlock, size_t iOldSize, size_t iNewSize) {
  auto* self = static_cast<TEngineLua*>(iSelf);
  size_t oldSize = iBlock ? iOldSize : 0;
  if (iNewSize == 0) {
    std::free(iBlock);
    self->fAllocated -= oldSize;
    return nullptr;
  }
  if (iNewSize > oldSize && self->fAllocated - oldSize + iNewSize > MemoryLimit) return nullptr;
  void* block = std::realloc(iBlock, iNewSize);
  if (block) self->fAllocated = self->fAllocated - oldSize + iNewSize;
  return block;
}

std::optional<std::string> CheckLuaSyntax(const std::string& iScript) {
  lua_State* lua = luaL_newstate();
  if (!lua) throw Exception("Lua state could not be created");
  std::optional<std::string> error;
  if (luaL_loadbufferx(lua, iScript.data(), iScript.size(), "=LUA Script", "t") != LUA_OK) {
    const char* message = lua_tostring(lua, -1);
    error = message ? message : "(no error message)";
  }
  lua_close(lua);
  return error;
}

TEngineLua& TEngineLua::Self(lua_State* L) { return *static_cast<TEngineLua*>(lua_touserdata(L, lua_upvalueindex(1))); }

void TEngineLua::Open() {
  if (fLua) return;
  fLua = lua_newstate(&TEngineLua::Allocate, this);
  if (!fLua) throw Exception("Lua state could not be created");
  luaL_openlibs(fLua);
  lua_pushlightuserdata(fLua, this);
  lua_pushcclosure(fLua, &TEngineLua::LuaPrint, 1);
  lua_setglobal(fLua, "print");
  lua_pushlightuserdata(fLua, this);
  lua_pushcclosure(fLua, &TEngineLua::LuaSetParameter, 1);
  lua_setglobal(fLua, "setparameter");

  lua_pushlstring(fLua, fConnection.data(), fConnection.size());
  lua_setglobal(fLua, "connection");
  lua_pushlstring(fLua, fParameter.data(), fParameter.size());
  lua_setglobal(fLua, "parameter");
  std::string path = fConnection + "/" + fParameter;
  lua_pushlstring(fLua, path.data(), path.size());
  lua_setglobal(fLua, "param");
  const TParameterValue& value = fState.CurrentValue;
  switch (value.ValueType) {
    case pvtInteger: lua_pushinteger(fLua, value.IntegerValue); break;
    case pvtFloat: lua_pushnumber(fLua, value.FloatValue); break;
    case pvtBoolean: lua_pushboolean(fLua, value.BooleanValue); break;
    case pvtString: lua_pushlstring(fLua, value.StringValue.data(), value.StringValue.size()); break;
    case pvtTrigger: lua_pushnil(fLua); break;
  }
  lua_setglobal(fLua, "value");
  std::string text = value.ToString();
  lua_pushlstring(fLua, text.data(), text.size());
  lua_setglobal(fLua, "valuestr");
}

void TEngineLua::CountHook(lua_State* L, lua_Debug*) {
  TEngineLua* self = nullptr;
  lua_getallocf(L, reinterpret_cast<void**>(&self));
  if (self && std::chrono::steady_clock::now() > self->fDeadline)
    luaL_error(L, "script stopped after running for %d ms", static_cast<int>(RunTimeLimit.count()));
}

int TEngineLua::DoString(const std::string& iScript) {
  Open();
  fLastError.clear();
  fDeadline = std::chrono::steady_clock::now() + RunTimeLimit;
  lua_sethook(fLua, &TEngineLua::CountHook, LUA_MASKCOUNT, HookInstructionCount);
  int status = luaL_loadbufferx(fLua, iScript.data(), iScript.size(), "script", "t");
  if (status == LUA_OK) status = lua_pcall(fLua, 0, 0, 0);
  if (status != LUA_OK) {
    const char* message = lua_tostring(fLua, -1);
    fLastError = message ? message : "(no error message)";
    lua_pop(fLua, 1);
  }
  return status;
}

int TEngineLua::LuaPrint(lua_State* L) {
  TEngineLua& self = Self(L);
  int count = lua_gettop(L);
  std::string line;
  for (int i = 1; i <= count; ++i) {
    size_t length = 0;
    const char* text = luaL_tolstring(L, i, &length);  // raises when __tostring gives no string
    if (i > 1) line += '\t';
    line.append(text, length);
    lua_pop(L, 1);
  }
  if (self.fHost.Print) self.fHost.Print(line);
  return 0;
}

int TEngineLua::LuaSetParameter(lua_State* L) {
  TEngineLua& self = Self(L);
  int count = lua_gettop(L);
  std::string connection, parameter;
  TParameterValue value;
  bool ok = false;
  if (count == 2) {
    std::string path;
    ok = ArgumentText(L, 1, path) && SplitParameterPath(path, connection, parameter) && ArgumentValue(L, 2, value);
  } else if (count == 3) {
    ok = ArgumentText(L, 1, connection) && ArgumentText(L, 2, parameter) && ArgumentValue(L, 3, value);
  }
  lua_settop(L, 0);
  if (ok && self.fHost.SetParameter)
    self.fHost.SetParameter(TSetParameterValueMessage(connection, parameter, value, ""));
  return 0;
}

}  // namespace quintor
