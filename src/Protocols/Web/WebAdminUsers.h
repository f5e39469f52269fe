#pragma once

// The users of the web administration and the API tokens, kept in the root folder in a file of
// their own (mode 0600, replaced atomically): names, roles and Argon2id hashes, never a
// password or a token itself.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Classes/Exceptions.h"

namespace quintor {

// Each role may do what the one before it may.
enum TWebAdminRole : uint8_t {
  warViewer,    // reads everything but secrets
  warOperator,  // also sets values, starts and stops connections
  warAdmin      // also configures and manages users and tokens
};

const char* WebAdminRoleName(TWebAdminRole iRole);
// "viewer", "operator", "admin"; false for anything else.
bool ParseWebAdminRole(const std::string& iText, TWebAdminRole& oRole);

// A refused change of users or tokens; the message is for the user.
class EWebAdminUsers : public Exception {
 public:
  using Exception::Exception;
};

struct TWebAdminUser {
  std::string Name;
  TWebAdminRole Role = warViewer;
  std::string Created;  // ISO 8601, UTC
};

struct TWebAdminToken {
  std::string ID;     // public part, shown in lists
  std::string Label;  // what the admin called it
  TWebAdminRole Role = warViewer;
  std::string CreatedBy;
  std::string Created;
};

// The cost of one password hash; tests lower it, the program keeps libsodium's interactive one.
struct TPasswordHashCost {
  unsigned long long Operations;
  size_t MemoryBytes;
  static TPasswordHashCost Interactive();
  static TPasswordHashCost Minimum();
};

// Threads: any; every operation reads the file again when another process (the command line
// while the service runs) or another store has replaced it.
class TWebAdminUserStore {
 public:
  static constexpr const char* FileName = "webadmin-users.json";
  static constexpr size_t MinPasswordLength = 10;
  static constexpr size_t MaxPasswordLength = 1024;

  // iRootFolder ends with "/". Raises when libsodium cannot start.
  explicit TWebAdminUserStore(const std::string& iRootFolder,
                              TPasswordHashCost iCost = TPasswordHashCost::Interactive());

  std::vector<TWebAdminUser> GetUsers();
  std::optional<TWebAdminUser> FindUser(const std::string& iName);
  bool HasUsers() { return !GetUsers().empty(); }

  // Raise EWebAdminUsers with the reason (bad name, short password, exists, unknown, last admin).
  void AddUser(const std::string& iName, TWebAdminRole iRole, const std::string& iPassword);
  void SetRole(const std::string& iName, TWebAdminRole iRole);
  void SetPassword(const std::string& iName, const std::string& iPassword);
  void RemoveUser(const std::string& iName);

  // The user's role when the password is right. An unknown user costs the same time as a wrong
  // password, so answers tell nothing about which names exist.
  std::optional<TWebAdminRole> CheckPassword(const std::string& iName, const std::string& iPassword);

  // The token text to hand out (shown once, never stored): "qwa_" + ID + "_" + secret.
  std::string CreateToken(const std::string& iLabel, TWebAdminRole iRole, const std::string& iCreatedBy,
                          TWebAdminToken& oToken);
  std::vector<TWebAdminToken> GetTokens();
  void RevokeToken(const std::string& iID);
  std::optional<TWebAdminToken> CheckToken(const std::string& iText);

  const std::string& GetPath() const { return fPath; }

 private:
  struct TStoredUser {
    TWebAdminUser User;
    std::string Hash;
  };
  struct TStoredToken {
    TWebAdminToken Token;
    std::string SecretHash;  // SHA-256 of the secret, hexadecimal
  };
  struct TStamp {
    bool Exists = false;
    uint64_t Inode = 0;
    int64_t ModifiedNs = 0;
    uint64_t Size = 0;
    bool operator==(const TStamp&) const = default;
  };

  TStamp ReadStamp() const;
  // Under fLock.
  void Refresh();
  // Under fLock: reads the newest file under the cross-process lock, applies iChange, writes.
  template <typename TChange>
  void Modify(TChange iChange);
  void Parse(const std::string& iText);
  std::string Serialize() const;
  void WriteAtomically(const std::string& iText) const;
  std::string HashPassword(const std::string& iPassword) const;

  std::string fPath;
  std::string fLockPath;
  TPasswordHashCost fCost;
  std::string fDummyHash;  // checked for unknown names
  std::mutex fLock;
  TStamp fStamp;
  std::vector<TStoredUser> fUsers;
  std::vector<TStoredToken> fTokens;
};

// A text in a time that does not depend on where it differs (both are hashed first).
bool WebAdminSecretsEqual(const std::string& a, const std::string& b);
// iBytes random bytes as lower-case hexadecimal.
std::string WebAdminRandomHex(size_t iBytes);

}  // namespace quintor

namespace quintor {

// "quintor --add-user NAME --role ROLE -rootfolder DIR": the password from the terminal
// without echo (asked twice) or, when standard input is no terminal, its first line. The exit
// status, with what went wrong on standard error.
int RunAddUserCommand(const std::string& iRootFolder, const std::string& iName, const std::string& iRole);

}  // namespace quintor
