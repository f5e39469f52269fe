#pragma once

#include <sys/types.h>

#include <string>

#include "TestSupport.h"

namespace quintor::test {

// A real mosquitto broker on a free loopback port, with a configuration written for the test.
class TMosquittoBroker {
 public:
  // With a user, the broker refuses anonymous clients and knows only that user.
  explicit TMosquittoBroker(const std::string& iUser = "", const std::string& iPassword = "");
  ~TMosquittoBroker();

  int Port() const { return fPort; }
  void Start();
  void Stop();
  bool Running() const { return fPid > 0; }
  pid_t Pid() const { return fPid; }

 private:
  TTempDir fDir;
  int fPort;
  pid_t fPid = -1;
};

// Runs mosquitto_sub for one message on iTopic and returns "topic payload" lines.
std::string RunMosquittoSub(int iPort, const std::string& iTopic, int iCount, int iTimeoutSeconds);

}  // namespace quintor::test
