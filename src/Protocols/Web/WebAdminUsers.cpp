/*
 * Keeps the accounts and tokens as lists in memory that mirror one JSON file. Reading methods take
 * fLock and call Refresh, which loads the file again when its stamp has changed. Changing methods
 * hand a lambda to Modify, which holds the lock file while it reads, changes and replaces the
 * file, and puts the lists back when anything throws. Password hashing is slow and needs much
 * memory, so it runs outside fLock and in one of two slots. The command at the end adds a user
 * through the same store, so a running service finds it at its next Refresh.
 */
#include "Protocols/Web/WebAdminUsers.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <semaphore>
#include <sstream>

#include "Classes/DateTime.h"
#include "Classes/FormatString.h"

namespace quintor {

namespace {

// Each hash takes its cost in memory (64 MiB at the interactive cost): a burst of logins waits
// here instead of growing without bound.
std::counting_semaphore<2> sHashSlots(2);

// Holds one of the two slots for a scope, so a hash that throws gives its slot back too. A third
// caller blocks in the constructor until one is free; for that reason no slot is taken while fLock
// is held.
struct THashSlot {
  THashSlot() { sHashSlots.acquire(); }
  ~THashSlot() { sHashSlots.release(); }
  THashSlot(const THashSlot&) = delete;
  THashSlot& operator=(const THashSlot&) = delete;
};

// Used for token secrets, which are 32 random bytes and so need no slow password hash. The 32-byte
// digest gives 64 digits; the buffer has 65 because sodium_bin2hex also writes a terminating zero,
// which pop_back removes.
std::string SHA256Hex(const std::string& iText) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(iText.data()), iText.size());
  std::string hex(sizeof(digest) * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), digest, sizeof(digest));
  hex.pop_back();
  return hex;
}

// Plain ASCII ranges, so the locale has no say and a letter such as é is refused. Parse applies
// the same test as AddUser: tightening it would make existing accounts vanish from the lists.
bool ValidName(const std::string& iName) {
  if (iName.empty() || iName.size() > 64) return false;
  return std::all_of(iName.begin(), iName.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '@';
  });
}

// Closes the descriptor (and with it the lock) when the scope ends.
struct TFileLock {
  int Handle = -1;
  explicit TFileLock(const std::string& iPath) {
    // The lock is on a file of its own because WriteAtomically renames a new file over the users'
    // file: a lock held on that one would stay with the replaced inode, and a second process could
    // lock the new one meanwhile. Since flock belongs to the opened descriptor, two stores in one
    // process exclude each other as well.
    Handle = ::open(iPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (Handle < 0) throw EFileError(Format("Cannot open \"%s\": %s", iPath, std::strerror(errno)));
    while (::flock(Handle, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~TFileLock() { ::close(Handle); }
  TFileLock(const TFileLock&) = delete;
  TFileLock& operator=(const TFileLock&) = delete;
};

}  // namespace

// These words are what the users' file holds. Changing one without converting the file would make
// Parse read the stored role as viewer.
const char* WebAdminRoleName(TWebAdminRole iRole) {
  switch (iRole) {
    case warAdmin: return "admin";
    case warOperator: return "operator";
    case warViewer: break;
  }
  return "viewer";
}

// The match is exact, case included. On false oRole keeps its value, which Parse relies on for its
// viewer default.
bool ParseWebAdminRole(const std::string& iText, TWebAdminRole& oRole) {
  for (TWebAdminRole role : {warViewer, warOperator, warAdmin})
    if (iText == WebAdminRoleName(role)) {
      oRole = role;
      return true;
    }
  return false;
}

TPasswordHashCost TPasswordHashCost::Interactive() {
  return {crypto_pwhash_argon2id_OPSLIMIT_INTERACTIVE, crypto_pwhash_argon2id_MEMLIMIT_INTERACTIVE};
}

TPasswordHashCost TPasswordHashCost::Minimum() {
  return {crypto_pwhash_argon2id_OPSLIMIT_MIN, crypto_pwhash_argon2id_MEMLIMIT_MIN};
}

// sodium_memcmp needs two buffers of the same size; the digests have 32 bytes each, whatever the
// lengths of the texts.
bool WebAdminSecretsEqual(const std::string& a, const std::string& b) {
  unsigned char da[crypto_hash_sha256_BYTES], db[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(da, reinterpret_cast<const unsigned char*>(a.data()), a.size());
  crypto_hash_sha256(db, reinterpret_cast<const unsigned char*>(b.data()), b.size());
  return sodium_memcmp(da, db, sizeof(da)) == 0;
}

// Each byte becomes two digits: 8 bytes give the 16 digits of a token's ID, 32 bytes the 64 of its
// secret.
std::string WebAdminRandomHex(size_t iBytes) {
  std::string bytes(iBytes, '\0');
  randombytes_buf(bytes.data(), bytes.size());
  std::string hex(iBytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  hex.pop_back();
  return hex;
}

TWebAdminUserStore::TWebAdminUserStore(const std::string& iRootFolder, TPasswordHashCost iCost)
    : fPath(iRootFolder + FileName), fLockPath(iRootFolder + FileName + ".lock"), fCost(iCost) {
  // sodium_init returns 1 when it has already run, so only a negative result is a failure and
  // several stores can exist.
  if (sodium_init() < 0) throw EWebAdminUsers("The password library could not start");
  // Made with fCost, like the hashes of real users, because verifying takes its cost from the hash
  // text: a cheaper dummy would answer faster and give away unknown names.
  fDummyHash = HashPassword(WebAdminRandomHex(16));
}

// The returned text holds the algorithm, the cost and a random salt beside the hash, so verifying
// needs nothing else, and hashing the same password twice gives two different texts.
std::string TWebAdminUserStore::HashPassword(const std::string& iPassword) const {
  char hash[crypto_pwhash_STRBYTES];
  THashSlot slot;
  if (crypto_pwhash_str_alg(hash, iPassword.data(), iPassword.size(), fCost.Operations, fCost.MemoryBytes,
                            crypto_pwhash_ALG_ARGON2ID13) != 0)
    throw EWebAdminUsers("Not enough memory to hash the password");
  return hash;
}

TWebAdminUserStore::TStamp TWebAdminUserStore::ReadStamp() const {
  struct stat info {};
  if (::stat(fPath.c_str(), &info) != 0) return {};
  // The inode is part of the stamp because a replacement by rename brings another file, which may
  // have the same size. The time is in nanoseconds: 2 s and 5 ns become 2000000005.
  return {true, static_cast<uint64_t>(info.st_ino),
          static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
          static_cast<uint64_t>(info.st_size)};
}

void TWebAdminUserStore::Refresh() {
  // Taken before the file is read: if the file is replaced in between, the older stamp is kept and
  // the next call reads again. Taken afterwards, it could mark old content as current.
  TStamp stamp = ReadStamp();
  if (stamp == fStamp) return;
  if (!stamp.Exists) {
    fUsers.clear();
    fTokens.clear();
  } else {
    std::ifstream file(fPath, std::ios::binary);
    if (!file) throw EFileError(Format("Cannot read \"%s\": %s", fPath, std::strerror(errno)));
    std::ostringstream text;
    text << file.rdbuf();
    Parse(text.str());
  }
  // Reached only when reading and parsing succeeded. After a failure the old stamp stays, so the
  // next call tries again instead of accepting the old lists as current.
  fStamp = stamp;
}

void TWebAdminUserStore::Parse(const std::string& iText) {
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(iText);
  } catch (const std::exception& e) {
    throw EFileError(Format("The users file \"%s\" is not valid JSON: %s", fPath, e.what()));
  }
  std::vector<TStoredUser> users;
  std::vector<TStoredToken> tokens;
  // A missing key and a value that is no string both give an empty text, which the checks below
  // treat alike.
  auto text = [](const nlohmann::json& iObject, const char* iKey) {
    auto found = iObject.find(iKey);
    return found != iObject.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  auto role = [&](const nlohmann::json& iObject) {
    TWebAdminRole value = warViewer;  // an unreadable role grants the least
    ParseWebAdminRole(text(iObject, "role"), value);
    return value;
  };
  if (json.is_object() && json.contains("users") && json["users"].is_array())
    for (const auto& item : json["users"]) {
      // One bad entry is passed over and the others still load. Only what reaches the lists is
      // written back by the next change, so a new field has to be added here and in Serialize
      // together.
      if (!item.is_object() || !ValidName(text(item, "name")) || text(item, "hash").empty()) continue;
      users.push_back({{text(item, "name"), role(item), text(item, "created")}, text(item, "hash")});
    }
  if (json.is_object() && json.contains("tokens") && json["tokens"].is_array())
    for (const auto& item : json["tokens"]) {
      // The length matters beyond tidiness: CheckToken compares 64 characters of this text without
      // looking at its size, and a shorter one would be read past its end.
      if (!item.is_object() || text(item, "id").empty() || text(item, "secretHash").size() != 64) continue;
      tokens.push_back(
          {{text(item, "id"), text(item, "label"), role(item), text(item, "createdBy"), text(item, "created")},
           text(item, "secretHash")});
    }
  // Assigned only after everything was read, so an exception above leaves the previous lists
  // whole.
  fUsers = std::move(users);
  fTokens = std::move(tokens);
}

// The keys must be the ones Parse looks for. dump throws on text that is not valid UTF-8, such as
// a label with stray bytes; Modify then restores the lists and the file stays as it was.
std::string TWebAdminUserStore::Serialize() const {
  nlohmann::json users = nlohmann::json::array(), tokens = nlohmann::json::array();
  for (const auto& user : fUsers)
    users.push_back({{"name", user.User.Name},
                     {"role", WebAdminRoleName(user.User.Role)},
                     {"created", user.User.Created},
                     {"hash", user.Hash}});
  for (const auto& token : fTokens)
    tokens.push_back({{"id", token.Token.ID},
                      {"label", token.Token.Label},
                      {"role", WebAdminRoleName(token.Token.Role)},
                      {"createdBy", token.Token.CreatedBy},
                      {"created", token.Token.Created},
                      {"secretHash", token.SecretHash}});
  return nlohmann::json{{"users", users}, {"tokens", tokens}}.dump(2) + "\n";
}

void TWebAdminUserStore::WriteAtomically(const std::string& iText) const {
  // Written beside the file and renamed over it, so a reader sees the old or the new whole
  // file, and never with more than the owner's permissions.
  std::string temporary = fPath + ".tmp";
  // The temporary name is fixed, so two writers at once would spoil each other's file; Modify
  // calls this with the lock file held. O_TRUNC clears what an interrupted write may have left.
  int handle = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (handle < 0) throw EFileError(Format("Cannot create \"%s\": %s", temporary, std::strerror(errno)));
  ::fchmod(handle, 0600);  // an older file of that name may have had others
  size_t written = 0;
  // write may take only part of the text: if 4096 of 5000 bytes were taken, the next round sends
  // the other 904. A signal before any byte was written just repeats the call.
  while (written < iText.size()) {
    ssize_t n = ::write(handle, iText.data() + written, iText.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close and unlink may overwrite errno before the message is built.
      int error = errno;
      ::close(handle);
      ::unlink(temporary.c_str());
      throw EFileError(Format("Cannot write \"%s\": %s", temporary, std::strerror(error)));
    }
    written += static_cast<size_t>(n);
  }
  // The content has to be on the disk before the rename, or a power failure could leave the final
  // name on an incomplete file.
  if (::fsync(handle) != 0 || ::close(handle) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    throw EFileError(Format("Cannot write \"%s\": %s", temporary, std::strerror(error)));
  }
  if (::rename(temporary.c_str(), fPath.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    throw EFileError(Format("Cannot replace \"%s\": %s", fPath, std::strerror(error)));
  }
  // Syncing the folder makes the rename itself survive a power failure. If the folder cannot be
  // opened nothing is raised, since the new file is already in place.
  std::string folder = std::filesystem::path(fPath).parent_path().string();
  int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    ::fsync(directory);
    ::close(directory);
  }
}

// The caller holds fLock; the lock file comes second, in that order everywhere. iChange edits
// fUsers and fTokens directly and refuses by throwing, after which nothing is written.
template <typename TChange>
void TWebAdminUserStore::Modify(TChange iChange) {
  TFileLock lock(fLockPath);
  // An empty stamp makes Refresh read an existing file even if its stamp looks unchanged, so the
  // change builds on what is on the disk now.
  fStamp = {};
  Refresh();
  // Copies to go back to: without them a refused change or a failed write would leave the memory
  // ahead of the file, and logins would be checked against accounts that were never saved.
  auto users = fUsers;
  auto tokens = fTokens;
  try {
    iChange();
    WriteAtomically(Serialize());
  } catch (...) {
    fUsers = std::move(users);
    fTokens = std::move(tokens);
    throw;
  }
  // Still under the lock file, so this is the stamp of the file just written and the next Refresh
  // need not load it again.
  fStamp = ReadStamp();
}

// Copies without the hashes, which stay inside the store.
std::vector<TWebAdminUser> TWebAdminUserStore::GetUsers() {
  std::lock_guard lock(fLock);
  Refresh();
  std::vector<TWebAdminUser> result;
  result.reserve(fUsers.size());
  for (const auto& user : fUsers) result.push_back(user.User);
  return result;
}

std::optional<TWebAdminUser> TWebAdminUserStore::FindUser(const std::string& iName) {
  std::lock_guard lock(fLock);
  Refresh();
  for (const auto& user : fUsers)
    if (user.User.Name == iName) return user.User;
  return std::nullopt;
}

void TWebAdminUserStore::AddUser(const std::string& iName, TWebAdminRole iRole, const std::string& iPassword) {
  if (!ValidName(iName)) throw EWebAdminUsers("A user name has 1 to 64 letters, digits or the characters . _ - @");
  if (iPassword.size() < MinPasswordLength)
    throw EWebAdminUsers(Format("A password has at least %d characters", static_cast<int>(MinPasswordLength)));
  if (iPassword.size() > MaxPasswordLength)
    throw EWebAdminUsers(Format("A password has at most %d characters", static_cast<int>(MaxPasswordLength)));
  std::string hash = HashPassword(iPassword);  // outside the lock: it takes a while
  std::lock_guard lock(fLock);
  Modify([&] {
    // Checked inside Modify, on the newest file: another process may have added the same name
    // while the password was being hashed.
    for (const auto& user : fUsers)
      if (user.User.Name == iName) throw EWebAdminUsers(Format("A user named %s already exists", iName));
    fUsers.push_back({{iName, iRole, DateTimeToISO8601(false, false, Now())}, hash});
  });
}

void TWebAdminUserStore::SetRole(const std::string& iName, TWebAdminRole iRole) {
  std::lock_guard lock(fLock);
  Modify([&] {
    auto user = std::find_if(fUsers.begin(), fUsers.end(), [&](const auto& i) { return i.User.Name == iName; });
    if (user == fUsers.end()) throw EWebAdminUsers(Format("No user named %s", iName));
    // Counted under the lock file, so two processes cannot each demote one of two admins: the
    // second finds a count of 1 and is refused. Giving an admin the admin role again passes.
    if (user->User.Role == warAdmin && iRole != warAdmin &&
        std::count_if(fUsers.begin(), fUsers.end(), [](const auto& i) { return i.User.Role == warAdmin; }) == 1)
      throw EWebAdminUsers("The last admin keeps the admin role");
    user->User.Role = iRole;
  });
}

void TWebAdminUserStore::SetPassword(const std::string& iName, const std::string& iPassword) {
  if (iPassword.size() < MinPasswordLength)
    throw EWebAdminUsers(Format("A password has at least %d characters", static_cast<int>(MinPasswordLength)));
  if (iPassword.size() > MaxPasswordLength)
    throw EWebAdminUsers(Format("A password has at most %d characters", static_cast<int>(MaxPasswordLength)));
  // Hashed before the name is looked up, so an unknown name costs a hash too before it is refused.
  std::string hash = HashPassword(iPassword);
  std::lock_guard lock(fLock);
  Modify([&] {
    auto user = std::find_if(fUsers.begin(), fUsers.end(), [&](const auto& i) { return i.User.Name == iName; });
    if (user == fUsers.end()) throw EWebAdminUsers(Format("No user named %s", iName));
    user->Hash = hash;
  });
}

// Only the account goes: tokens this user created stay valid until they are revoked.
void TWebAdminUserStore::RemoveUser(const std::string& iName) {
  std::lock_guard lock(fLock);
  Modify([&] {
    auto user = std::find_if(fUsers.begin(), fUsers.end(), [&](const auto& i) { return i.User.Name == iName; });
    if (user == fUsers.end()) throw EWebAdminUsers(Format("No user named %s", iName));
    if (user->User.Role == warAdmin &&
        std::count_if(fUsers.begin(), fUsers.end(), [](const auto& i) { return i.User.Role == warAdmin; }) == 1)
      throw EWebAdminUsers("The last admin cannot be removed");
    fUsers.erase(user);
  });
}

std::optional<TWebAdminRole> TWebAdminUserStore::CheckPassword(const std::string& iName, const std::string& iPassword) {
  // Stays the dummy unless the name is found, so the verification below runs either way.
  std::string hash = fDummyHash;
  std::optional<TWebAdminRole> role;
  {
    std::lock_guard lock(fLock);
    Refresh();
    for (const auto& user : fUsers)
      if (user.User.Name == iName) {
        hash = user.Hash;
        role = user.User.Role;
      }
  }
  // Refused before hashing, for known and unknown names alike, so the quick answer tells nothing
  // about the name.
  if (iPassword.size() > MaxPasswordLength) return std::nullopt;
  // Waiting and verifying happen after fLock is released; otherwise one slow login would hold up
  // every other use of the store.
  THashSlot slot;
  bool right = crypto_pwhash_str_verify(hash.c_str(), iPassword.data(), iPassword.size()) == 0;
  // Both are needed: without a role even a password that matched the dummy hash gets nothing.
  return right && role ? role : std::nullopt;
}

std::string TWebAdminUserStore::CreateToken(const std::string& iLabel, TWebAdminRole iRole,
                                            const std::string& iCreatedBy, TWebAdminToken& oToken) {
  if (iLabel.empty() || iLabel.size() > 100) throw EWebAdminUsers("A token's label has 1 to 100 characters");
  // The secret exists only here and in the returned text; the file gets its hash, so a lost token
  // cannot be shown again, only replaced.
  std::string secret = WebAdminRandomHex(32);
  TStoredToken stored{{WebAdminRandomHex(8), iLabel, iRole, iCreatedBy, DateTimeToISO8601(false, false, Now())},
                      SHA256Hex(secret)};
  std::lock_guard lock(fLock);
  Modify([&] { fTokens.push_back(stored); });
  // Set after Modify, so when saving fails the caller has neither a token nor its description.
  oToken = stored.Token;
  return "qwa_" + stored.Token.ID + "_" + secret;
}

std::vector<TWebAdminToken> TWebAdminUserStore::GetTokens() {
  std::lock_guard lock(fLock);
  Refresh();
  std::vector<TWebAdminToken> result;
  result.reserve(fTokens.size());
  for (const auto& token : fTokens) result.push_back(token.Token);
  return result;
}

void TWebAdminUserStore::RevokeToken(const std::string& iID) {
  std::lock_guard lock(fLock);
  Modify([&] {
    auto token = std::find_if(fTokens.begin(), fTokens.end(), [&](const auto& i) { return i.Token.ID == iID; });
    if (token == fTokens.end()) throw EWebAdminUsers(Format("No token with ID %s", iID));
    fTokens.erase(token);
  });
}

std::optional<TWebAdminToken> TWebAdminUserStore::CheckToken(const std::string& iText) {
  // "qwa_" + 16 hexadecimal digits + "_" + 64
  if (iText.size() != 4 + 16 + 1 + 64 || iText.compare(0, 4, "qwa_") != 0 || iText[20] != '_') return std::nullopt;
  // The shape check above makes these offsets valid: the ID is at 4 to 19, the underscore at 20,
  // the secret from 21 to 84. The ID is public and compared normally; only the hash needs the
  // constant-time comparison.
  std::string id = iText.substr(4, 16), hash = SHA256Hex(iText.substr(21));
  std::lock_guard lock(fLock);
  Refresh();
  for (const auto& token : fTokens)
    if (token.Token.ID == id && sodium_memcmp(token.SecretHash.data(), hash.data(), hash.size()) == 0)
      return token.Token;
  return std::nullopt;
}

}  // namespace quintor

#include <termios.h>

#include <cstdio>
#include <iostream>

namespace quintor {

namespace {

// One line from standard input; with iHidden on a terminal, typed without echo.
bool ReadSecretLine(bool iHidden, std::string& oLine) {
  termios saved{};
  // False for a pipe or a file, where tcgetattr fails; the line is then simply read.
  bool restore = iHidden && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (restore) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Without ECHO the Enter key would not show either; ECHONL still prints the line break, so the
    // next message starts on its own line.
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  bool read = static_cast<bool>(std::getline(std::cin, oLine));
  // Also done when the read failed: the terminal's settings outlive the program, and the shell
  // would be left without echo.
  if (restore) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  // getline removes only the line feed, so piped text with Windows line ends would otherwise put a
  // carriage return into the password.
  if (!oLine.empty() && oLine.back() == '\r') oLine.pop_back();
  return read;
}

}  // namespace

// Returns 2 for a bad role or password input, 1 when the store refuses or fails, 0 when the user
// was added. Prompts and messages all go to standard error.
int RunAddUserCommand(const std::string& iRootFolder, const std::string& iName, const std::string& iRole) {
  TWebAdminRole role = warViewer;
  if (!ParseWebAdminRole(iRole, role)) {
    std::fprintf(stderr, "quintor: --role needs one of admin, operator, viewer (got \"%s\")\n", iRole.c_str());
    return 2;
  }
  const bool terminal = ::isatty(STDIN_FILENO) != 0;
  std::string password, again;
  if (terminal) std::fprintf(stderr, "Password for %s: ", iName.c_str());
  if (!ReadSecretLine(terminal, password)) {
    std::fprintf(stderr, "quintor: no password given\n");
    return 2;
  }
  if (terminal) {
    std::fprintf(stderr, "Same password again: ");
    // Only a terminal is asked twice, because typing without echo hides mistakes; piped input is
    // taken from its first line.
    if (!ReadSecretLine(true, again) || !WebAdminSecretsEqual(password, again)) {
      std::fprintf(stderr, "quintor: the passwords differ; no user was added\n");
      return 2;
    }
  }
  try {
    TWebAdminUserStore store(iRootFolder);
    store.AddUser(iName, role, password);
    std::fprintf(stderr, "User %s (%s) added to %s\n", iName.c_str(), WebAdminRoleName(role), store.GetPath().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quintor: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace quintor
