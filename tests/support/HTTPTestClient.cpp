/*
 * Sends one request over a new IPv4 loopback socket and splits the raw answer into status, headers
 * and body. The request asks the server to close the connection, and reading depends on that:
 * bytes are collected until the peer closes or a receive fails, whatever Content-Length says. The
 * body is kept exactly as it followed the blank line. An answer without a complete head leaves the
 * reply at its defaults.
 */
#include "HTTPTestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

namespace quintor::test {

THTTPTestReply HTTPTestExchange(int iPort, const THTTPTestRequest& iRequest) {
  THTTPTestReply reply;
  int handle = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(iPort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Limits each recv call; when it expires, recv returns -1 and the read loop ends with what has
  // come so far.
  timeval timeout{20, 0};
  ::setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  if (::connect(handle, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(handle);
    return reply;
  }
  std::string text = iRequest.Method + " " + iRequest.Path + " HTTP/1.1\r\nHost: " +
                     (iRequest.Host.empty() ? "127.0.0.1:" + std::to_string(iPort) : iRequest.Host) +
                     "\r\nConnection: close\r\nContent-Length: " + std::to_string(iRequest.Body.size()) + "\r\n";
  if (!iRequest.Body.empty()) text += "Content-Type: application/json\r\n";
  for (const auto& [name, value] : iRequest.Headers) text.append(name).append(": ").append(value).append("\r\n");
  text += "\r\n" + iRequest.Body;
  ::send(handle, text.data(), text.size(), MSG_NOSIGNAL);
  std::string received;
  char buffer[8192];
  ssize_t n;
  while ((n = ::recv(handle, buffer, sizeof(buffer), 0)) > 0) received.append(buffer, static_cast<size_t>(n));
  ::close(handle);
  size_t headEnd = received.find("\r\n\r\n");
  // "HTTP/1.1 200" is 12 characters long, with the three-digit code at offset 9.
  if (received.size() < 12 || headEnd == std::string::npos) return reply;
  reply.Status = std::stoi(received.substr(9, 3));
  size_t line = received.find("\r\n") + 2;
  // The last header ends at headEnd itself, so the step of 2 moves line past headEnd and stops the
  // loop.
  while (line < headEnd) {
    size_t end = received.find("\r\n", line);
    std::string header = received.substr(line, end - line);
    size_t colon = header.find(':');
    std::string name = header.substr(0, colon);
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t value = header.find_first_not_of(' ', colon + 1);
    reply.Headers.emplace(name, value == std::string::npos ? std::string() : header.substr(value));
    line = end + 2;
  }
  reply.Body = received.substr(headEnd + 4);
  return reply;
}

}  // namespace quintor::test
