// Helpers that the API clients' unit tests share (dnspod_test.cc for the
// token API, dnspod3_test.cc for API 3.0): fake-server options and handlers,
// the cases every client must pass the same way (a reply over the size
// limit, a redirect to plain HTTP), and calls from many threads at once.
//
// Each helper is used from one test thread; ConcurrentFailures starts its
// own threads and joins them before it returns.
#ifndef ZARIX_TESTS_CLIENT_TESTS_H_
#define ZARIX_TESTS_CLIENT_TESTS_H_

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/status.h"
#include "dnspod/dnspod.h"
#include "fake_server.h"

namespace zarix::test {

// Options for a fake server that speaks TLS with the certificate `cert`.
inline FakeServerOptions Tls(const std::string& cert = "server") {
  FakeServerOptions options;
  options.cert = cert;
  return options;
}

// A handler that answers every request with `reply`.
inline Handler Answer(FakeReply reply) {
  return [reply](const RecordedRequest&) { return reply; };
}

// Runs `call(thread)` `calls` times on each of `threads` threads at once and
// returns the messages of the calls that failed.
inline std::vector<std::string> ConcurrentFailures(
    int threads, int calls, const std::function<Status(int thread)>& call) {
  std::mutex mu;
  std::vector<std::string> errors;
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      for (int i = 0; i < calls; ++i) {
        Status s = call(t);
        if (!s.ok()) {
          std::lock_guard<std::mutex> lock(mu);
          errors.push_back(s.message());
        }
      }
    });
  }
  for (std::thread& t : running) t.join();
  return errors;
}

// Checks that `call`, a client call against the API at the base URL it is
// given, fails when the reply is longer than kMaxApiReplyBytes, whether the
// reply states its length or is ended by closing the connection.
inline void ExpectOversizedReplyFails(
    const std::function<Status(const std::string& base_url)>& call) {
  for (bool close_delimited : {false, true}) {
    SCOPED_TRACE(close_delimited ? "ended by close" : "with length");
    FakeReply huge;
    huge.huge_body = kMaxApiReplyBytes + 1;
    huge.close_delimited = close_delimited;
    FakeServer fake(Tls(), Answer(huge));
    Status s = call(fake.BaseUrl());
    EXPECT_FALSE(s.ok());
    EXPECT_THAT(s.message(), testing::HasSubstr("larger than"));
  }
}

// Checks that `call`, a client call against the API at the base URL it is
// given, fails when the API redirects it (with each redirect status) to
// `path` on a plain-HTTP server answering with `target`, and that nothing
// reaches that server, not even a connection.
inline void ExpectRedirectToPlainHttpRefused(
    Handler target, const std::string& path,
    const std::function<Status(const std::string& base_url)>& call) {
  FakeServerOptions plain;
  plain.tls = false;
  FakeServer http_target(plain, std::move(target));
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    FakeReply redirect;
    redirect.status = status;
    redirect.headers = {{"Location", http_target.BaseUrl() + path}};
    FakeServer fake(Tls(), Answer(redirect));
    Status s = call(fake.BaseUrl());
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(fake.Requests().size(), 1u);
  }
  EXPECT_EQ(http_target.Connections(), 0);
  EXPECT_THAT(http_target.Requests(), testing::IsEmpty());
}

}  // namespace zarix::test

#endif  // ZARIX_TESTS_CLIENT_TESTS_H_
