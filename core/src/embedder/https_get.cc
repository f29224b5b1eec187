/*
 * Fetches one URL into memory through a libcurl easy handle that lives for a single call.
 * https_get sets the options and blocks in curl_easy_perform, during which libcurl passes the body
 * piece by piece to on_body, which gathers it in a Sink on https_get's stack. A callback can only
 * tell libcurl to stop, not why, so the Sink's flags carry the reason back and are read before the
 * general result code.
 */
#include "embedder/https_get.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <new>

#include "base/strings.h"

namespace vexlordb {

namespace {

// A transfer that makes no more than 1 KiB/s of progress for a minute is
// abandoned, so a stalled peer cannot hang the caller; a large model on a
// slow but live link still completes.
constexpr long kConnectTimeoutSeconds = 30;
constexpr long kLowSpeedBytesPerSecond = 1024;
constexpr long kLowSpeedSeconds = 60;
constexpr long kMaxRedirects = 10;

// call_once makes concurrent first callers wait until the one global initialisation has finished,
// so no thread creates a handle before it.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared between https_get and on_body for one transfer. body.size() never exceeds cap,
// which the subtraction in on_body relies on.
struct Sink {
  CURL* handle = nullptr;
  uint64_t cap = 0;
  std::string body;
  bool sized = false;     // the buffer was sized from the declared length
  bool over_cap = false;  // the body passed the cap
  bool out_of_memory = false;
};

// libcurl's write callback. Returning anything but len for a non-empty piece ends the transfer
// with CURLE_WRITE_ERROR. bad_alloc is caught here because an exception must not unwind through
// libcurl's C code.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * count;
  try {
    if (!sink->sized) {
      sink->sized = true;
      curl_off_t declared = -1;
      // The length stays -1 when the server declares none. One above the cap is ignored, so a
      // header alone cannot make the buffer reserve more than the cap.
      if (curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) ==
              CURLE_OK &&
          declared > 0 && static_cast<uint64_t>(declared) <= sink->cap) {
        sink->body.reserve(static_cast<size_t>(declared));
      }
    }
    // Compared by subtraction because adding len to the size could overflow. With a cap of 10 and
    // 8 bytes held, a piece of 2 fits exactly and a piece of 3 is refused whole.
    if (len > sink->cap - sink->body.size()) {
      sink->over_cap = true;
      return 0;  // refuses the data: the transfer ends with a write error
    }
    sink->body.append(data, len);
  } catch (const std::bad_alloc&) {
    sink->out_of_memory = true;
    return 0;
  }
  return len;
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

}  // namespace

std::string https_get(const std::string& url, const HttpsGetOptions& options) {
  init_curl_once();
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) throw HttpsGetError(false, "could not start an HTTPS client");
  CURL* h = handle.get();

  Sink sink;
  sink.handle = h;
  sink.cap = options.max_body_bytes;
  char error[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (options.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  // Statuses of 400 and above fail the transfer itself, so an error page is not collected as a
  // body.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  // Keeps libcurl from using signals, which are process-wide and would disturb other threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytesPerSecond);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
  // Stops early on a declared length; on_body's own count covers undeclared ones. A cap of 0 means
  // "no limit" to libcurl, but on_body still refuses the first byte.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body_bytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);

  const CURLcode rc = curl_easy_perform(h);
  const std::string cap_text =
      str_cat("response body larger than the limit of ", options.max_body_bytes, " bytes");
  // Must come before the rc test: a refusal by on_body shows up there only as a generic write
  // error.
  if (sink.over_cap || rc == CURLE_FILESIZE_EXCEEDED) throw HttpsGetError(true, cap_text);
  if (sink.out_of_memory) throw HttpsGetError(true, "out of memory");
  if (rc != CURLE_OK) {
    // Timeouts and receive errors can also strike before any body arrives, so the code alone does
    // not decide: a connect timeout leaves the body empty and reports false.
    const bool during_body = rc == CURLE_WRITE_ERROR || rc == CURLE_PARTIAL_FILE ||
                             rc == CURLE_RECV_ERROR || rc == CURLE_OPERATION_TIMEDOUT;
    throw HttpsGetError(during_body && !sink.body.empty(),
                        error[0] != '\0' ? std::string(error) : curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) {
    throw HttpsGetError(false, str_cat("the server answered with status ", status));
  }
  // The explicit move is needed because a member of a local is not moved implicitly on return.
  return std::move(sink.body);
}

}  // namespace vexlordb
