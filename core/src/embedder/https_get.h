// A whole-body HTTPS GET for model downloads, over libcurl.
//
// Only https is spoken, for the first request and for every redirect; the
// peer's certificate and host name are always verified (against the
// system's CA store, or a CA file the caller names). The body is capped:
// a response that declares or delivers more than max_body_bytes is
// abandoned, so a hostile endpoint cannot exhaust memory before the caller
// checks what it got. Proxies come from the environment (https_proxy,
// no_proxy), as libcurl reads them.

#ifndef VEXLORDB_EMBEDDER_HTTPS_GET_H_
#define VEXLORDB_EMBEDDER_HTTPS_GET_H_

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace vexlordb {

struct HttpsGetOptions {
  std::string user_agent;
  // A PEM file of trusted certificates that replaces the system's store.
  std::optional<std::string> ca_file;
  uint64_t max_body_bytes = 0;
};

// A failed GET. `during_body` tells a failure while the body was being
// read (the cap, a write refused) from a failure of the request itself
// (resolution, connection, TLS, an error status, a refused redirect).
class HttpsGetError : public std::runtime_error {
 public:
  HttpsGetError(bool during_body, const std::string& text)
      : std::runtime_error(text), during_body_(during_body) {}
  bool during_body() const { return during_body_; }

 private:
  bool during_body_;
};

// The body of a successful (2xx) response to GET `url`. Throws
// HttpsGetError with the client's error text.
std::string https_get(const std::string& url, const HttpsGetOptions& options);

}  // namespace vexlordb

#endif  // VEXLORDB_EMBEDDER_HTTPS_GET_H_
