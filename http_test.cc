#include "http.h"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "build_info.h"
#include "fake_server.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zarix {
namespace {

using testing::CertFile;
using testing::FakeReply;
using testing::FakeServer;
using testing::FakeServerOptions;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::RecordedRequest;
using testing::TestCaFile;

FakeServerOptions Tls(const std::string& cert = "server") {
  FakeServerOptions options;
  options.cert = cert;
  return options;
}

FakeServerOptions Plain() {
  FakeServerOptions options;
  options.tls = false;
  return options;
}

testing::Handler Answer(FakeReply reply) {
  return [reply](const RecordedRequest&) { return reply; };
}

testing::Handler Body(const std::string& body) {
  FakeReply reply;
  reply.body = body;
  return Answer(reply);
}

testing::Handler RedirectTo(const std::string& location, int status = 302) {
  FakeReply reply;
  reply.status = status;
  reply.headers = {{"Location", location}};
  return Answer(reply);
}

HttpRequest Get(const std::string& url) {
  HttpRequest request;
  request.url = url;
  return request;
}

HttpRequest Post(const std::string& url, const std::string& body) {
  HttpRequest request;
  request.url = url;
  request.is_post = true;
  request.form_body = body;
  return request;
}

std::set<std::string> HeaderNames(const RecordedRequest& request) {
  std::set<std::string> names;
  for (const auto& [name, value] : request.headers) names.insert(name);
  return names;
}

// An address where nothing listens: the port of a server that has closed.
std::string RefusedUrl(const char* scheme) {
  std::uint16_t port;
  {
    FakeServer gone(Plain(), Body(""));
    port = gone.port();
  }
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
}

TEST(HttpClientTest, UserAgentNamesProgramVersionAndContact) {
  EXPECT_EQ(UserAgent(),
            std::string("zarix/") + ZARIX_VERSION + " (" + ZARIX_EMAIL + ")");
  EXPECT_THAT(UserAgent(), ::testing::MatchesRegex("zarix/[0-9.]+ \\(.+\\)"));
}

TEST(HttpClientTest, PostSendsFormBodyWithContentTypeAndUserAgentOnly) {
  FakeServer fake(Tls(), Body("reply"));
  HttpClient client(TestCaFile());
  Result<std::string> got =
      client.Perform(Post(fake.BaseUrl() + "/Record.List", "a=1&b=%2C+x"));
  ASSERT_TRUE(got.ok()) << got.status.message();
  EXPECT_EQ(got.value, "reply");

  std::vector<RecordedRequest> requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/Record.List");
  EXPECT_EQ(r.body, "a=1&b=%2C+x");
  EXPECT_EQ(r.headers.at("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(r.headers.at("user-agent"), UserAgent());
  EXPECT_EQ(r.headers.at("content-length"), "11");
  // Besides the two it sets, only what every HTTP/1.1 request carries.
  EXPECT_EQ(HeaderNames(r),
            (std::set<std::string>{"accept", "content-length", "content-type",
                                   "host", "user-agent"}));
}

TEST(HttpClientTest, GetSendsNoBodyAndNoContentType) {
  FakeServer fake(Plain(), Body("203.0.113.7\n"));
  HttpClient client;
  Result<std::string> got = client.Perform(Get(fake.BaseUrl() + "/"));
  ASSERT_TRUE(got.ok()) << got.status.message();
  EXPECT_EQ(got.value, "203.0.113.7\n");

  std::vector<RecordedRequest> requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[0].headers.at("user-agent"), UserAgent());
  EXPECT_EQ(HeaderNames(requests[0]),
            (std::set<std::string>{"accept", "host", "user-agent"}));
}

TEST(HttpClientTest, BodyIsReturnedWhateverTheStatusCode) {
  const struct {
    int status;
    std::string body;
  } cases[] = {
      {200, "{\"status\":{\"code\":\"1\"}}"},
      {404, "not here"},
      {500, ""},
      {502, "<html><body>502 Bad Gateway</body></html>"},
  };
  FakeServer fake(Tls(), Body(""));
  HttpClient client(TestCaFile());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeReply reply;
    reply.status = c.status;
    reply.content_type = "text/html";
    reply.body = c.body;
    fake.SetHandler(Answer(reply));
    Result<std::string> got = client.Perform(Post(fake.BaseUrl() + "/", "x"));
    ASSERT_TRUE(got.ok()) << got.status.message();
    EXPECT_EQ(got.value, c.body);
  }
}

TEST(HttpClientTest, BodyPastTheLimitFailsTheExchange) {
  const struct {
    const char* name;
    std::size_t size;
    bool close_delimited;
    bool ok;
  } cases[] = {
      {"at the limit, with length", 1000, false, true},
      {"one past, with length", 1001, false, false},
      {"far past, with length", 5 << 20, false, false},
      {"at the limit, ended by close", 1000, true, true},
      {"one past, ended by close", 1001, true, false},
      {"far past, ended by close", 5 << 20, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReply reply;
    reply.huge_body = c.size;
    reply.close_delimited = c.close_delimited;
    FakeServer fake(Tls(), Answer(reply));
    HttpClient client(TestCaFile());
    HttpRequest request = Post(fake.BaseUrl() + "/", "x");
    request.max_body = 1000;
    Result<std::string> got = client.Perform(request);
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << got.status.message();
      EXPECT_EQ(got.value, std::string(c.size, 'x'));
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.value, "");
      EXPECT_THAT(got.status.message(), HasSubstr("larger than 1000 bytes"));
    }
  }
}

TEST(HttpClientTest, TransportFaultsFailWithoutBody) {
  FakeReply stall;
  stall.stall = true;
  FakeReply stall_in_body;
  stall_in_body.huge_body = 100000;
  stall_in_body.stall_in_body = true;
  FakeReply reset;
  reset.reset = true;
  FakeReply late;
  late.delay_ms = 5000;
  late.body = "too late";

  const struct {
    const char* name;
    FakeServerOptions options;
    FakeReply reply;
    const char* expect_in_message;
  } cases[] = {
      {"stall before the reply", Tls(), stall, "timed out"},
      {"stall inside the body", Tls(), stall_in_body, "timed out"},
      {"reply later than the limit", Tls(), late, "timed out"},
      {"connection reset", Tls(), reset, ""},
      {"plain stall", Plain(), stall, "timed out"},
      {"plain reset", Plain(), reset, ""},
      {"untrusted certificate", Tls("untrusted"), FakeReply{}, ""},
      {"certificate for another name", Tls("wrongname"), FakeReply{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake(c.options, Answer(c.reply));
    HttpClient client(TestCaFile(), 1000);
    Result<std::string> got =
        client.Perform(Post(fake.BaseUrl() + "/", "login_token=1%2Cs"));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.value, "");
    EXPECT_THAT(got.status.message(), Not(IsEmpty()));
    EXPECT_THAT(got.status.message(), HasSubstr(c.expect_in_message));
  }
}

TEST(HttpClientTest, RefusedConnectionFails) {
  HttpClient client(TestCaFile(), 1000);
  for (const char* scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    Result<std::string> got = client.Perform(Get(RefusedUrl(scheme) + "/"));
    EXPECT_FALSE(got.ok());
    EXPECT_THAT(got.status.message(), Not(IsEmpty()));
  }
}

TEST(HttpClientTest, TlsToAPlainServerFails) {
  FakeServer fake(Plain(), Body("plain"));
  HttpClient client(TestCaFile(), 1000);
  Result<std::string> got = client.Perform(
      Get("https://127.0.0.1:" + std::to_string(fake.port()) + "/"));
  EXPECT_FALSE(got.ok());
}

TEST(HttpClientTest, UntrustedServerNeverSeesTheRequest) {
  for (const char* cert : {"untrusted", "wrongname"}) {
    SCOPED_TRACE(cert);
    FakeServer fake(Tls(cert), Body("{}"));
    HttpClient client(TestCaFile());
    Result<std::string> got =
        client.Perform(Post(fake.BaseUrl() + "/Record.List", "secret=1"));
    EXPECT_FALSE(got.ok());
    EXPECT_THAT(fake.Requests(), IsEmpty());
  }
}

TEST(HttpClientTest, WithoutCaFileTheTestCaIsNotTrusted) {
  // The system trust store does not hold the test CA, so verification
  // (on by default) must refuse the fake.
  FakeServer fake(Tls(), Body("{}"));
  HttpClient client;
  Result<std::string> got = client.Perform(Get(fake.BaseUrl() + "/"));
  EXPECT_FALSE(got.ok());
  EXPECT_THAT(fake.Requests(), IsEmpty());
}

TEST(HttpClientTest, CaFileIsTheOnlyTrustAnchor) {
  const struct {
    const char* ca;
    const char* cert;
    bool ok;
  } cases[] = {
      {"ca.pem", "server", true},
      {"ca.pem", "untrusted", false},
      {"untrusted.pem", "untrusted", true},
      {"untrusted.pem", "server", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ca) + " against " + c.cert);
    FakeServer fake(Tls(c.cert), Body("hello"));
    HttpClient client(CertFile(c.ca));
    Result<std::string> got = client.Perform(Get(fake.BaseUrl() + "/"));
    EXPECT_EQ(got.ok(), c.ok) << got.status.message();
  }
}

TEST(HttpClientTest, RedirectsFollowTheSchemePolicy) {
  FakeServer https_target(Tls(), Body("from https target"));
  FakeServer http_target(Plain(), Body("from http target"));
  const struct {
    const char* name;
    std::string location;
    int status;
    bool https_only;
    const char* body;  // null: the exchange fails
  } cases[] = {
      {"302 to https, https only", https_target.BaseUrl() + "/x", 302, true,
       "from https target"},
      {"307 to https, https only", https_target.BaseUrl() + "/x", 307, true,
       "from https target"},
      {"302 to http, https only", http_target.BaseUrl() + "/x", 302, true,
       nullptr},
      {"307 to http, https only", http_target.BaseUrl() + "/x", 307, true,
       nullptr},
      {"301 to http, https only", http_target.BaseUrl() + "/x", 301, true,
       nullptr},
      {"302 to http, any scheme", http_target.BaseUrl() + "/x", 302, false,
       "from http target"},
      {"302 to https, any scheme", https_target.BaseUrl() + "/x", 302, false,
       "from https target"},
      {"302 to file", "file:///etc/hostname", 302, false, nullptr},
      {"302 to ftp", "ftp://127.0.0.1/", 302, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t http_before = http_target.Requests().size();
    const int http_connections_before = http_target.Connections();
    FakeServer origin(Tls(), RedirectTo(c.location, c.status));
    HttpClient client(TestCaFile());
    HttpRequest request = Post(origin.BaseUrl() + "/Record.List", "token=1");
    request.https_redirects_only = c.https_only;
    Result<std::string> got = client.Perform(request);
    if (c.body != nullptr) {
      ASSERT_TRUE(got.ok()) << got.status.message();
      EXPECT_EQ(got.value, c.body);
    } else {
      EXPECT_FALSE(got.ok());
      EXPECT_EQ(got.value, "");
      // A refused redirect is refused before any connection is made.
      EXPECT_EQ(http_target.Requests().size(), http_before);
      EXPECT_EQ(http_target.Connections(), http_connections_before);
    }
  }
}

TEST(HttpClientTest, RedirectWith307ResendsThePostBody) {
  FakeServer target(Tls(), Body("moved"));
  FakeServer origin(Tls(), RedirectTo(target.BaseUrl() + "/Record.List", 307));
  HttpClient client(TestCaFile());
  HttpRequest request = Post(origin.BaseUrl() + "/Record.List", "a=b&c=d");
  request.https_redirects_only = true;
  Result<std::string> got = client.Perform(request);
  ASSERT_TRUE(got.ok()) << got.status.message();
  EXPECT_EQ(got.value, "moved");
  std::vector<RecordedRequest> requests = target.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "a=b&c=d");
  EXPECT_EQ(requests[0].headers.at("content-type"),
            "application/x-www-form-urlencoded");
}

TEST(HttpClientTest, RedirectLoopFails) {
  FakeServer fake(Tls(), Body(""));
  fake.SetHandler(RedirectTo(fake.BaseUrl() + "/again", 302));
  HttpClient client(TestCaFile());
  Result<std::string> got = client.Perform(Get(fake.BaseUrl() + "/"));
  EXPECT_FALSE(got.ok());
  // The first request and ten followed redirects, then it gives up.
  EXPECT_EQ(fake.Requests().size(), 11u);
}

TEST(HttpClientTest, ErrorTextNeverHoldsTheRequestBody) {
  const std::string secret = "login_token=12345%2Csecret-token";
  FakeReply reset;
  reset.reset = true;
  FakeReply stall;
  stall.stall = true;
  FakeReply huge;
  huge.huge_body = 2000;
  FakeServer http_target(Plain(), Body(""));
  const struct {
    const char* name;
    FakeServerOptions options;
    testing::Handler handler;
  } cases[] = {
      {"reset", Tls(), Answer(reset)},
      {"stall", Tls(), Answer(stall)},
      {"too large", Tls(), Answer(huge)},
      {"untrusted", Tls("untrusted"), Body("")},
      {"redirect to http", Tls(), RedirectTo(http_target.BaseUrl(), 307)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake(c.options, c.handler);
    HttpClient client(TestCaFile(), 1000);
    HttpRequest request = Post(fake.BaseUrl() + "/Record.Ddns", secret);
    request.max_body = 1000;
    request.https_redirects_only = true;
    Result<std::string> got = client.Perform(request);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.status.message(), Not(HasSubstr("secret")));
    EXPECT_THAT(got.status.message(), Not(HasSubstr("12345")));
  }
}

TEST(HttpClientTest, SequentialExchangesShareOneConnection) {
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "https" : "http");
    FakeServer fake(tls ? Tls() : Plain(), Body("same"));
    HttpClient client(TestCaFile());
    for (int i = 0; i < 6; ++i) {
      Result<std::string> got =
          i % 2 == 0 ? client.Perform(Post(fake.BaseUrl() + "/a", "x=1"))
                     : client.Perform(Get(fake.BaseUrl() + "/b"));
      ASSERT_TRUE(got.ok()) << got.status.message();
    }
    EXPECT_EQ(fake.Requests().size(), 6u);
    EXPECT_EQ(fake.Connections(), 1);
    EXPECT_EQ(fake.Handshakes(), tls ? 1 : 0);
  }
}

TEST(HttpClientTest, FailedExchangeDoesNotSpoilTheNextOne) {
  FakeServer fake(Tls(), Body(""));
  HttpClient client(TestCaFile(), 1000);
  FakeReply huge;
  huge.huge_body = 5000;
  huge.close_delimited = true;
  FakeReply reset;
  reset.reset = true;
  for (const FakeReply& bad : {huge, reset}) {
    fake.SetHandler(Answer(bad));
    HttpRequest request = Post(fake.BaseUrl() + "/", "x");
    request.max_body = 1000;
    EXPECT_FALSE(client.Perform(request).ok());
    fake.SetHandler(Body("fine"));
    Result<std::string> got = client.Perform(Post(fake.BaseUrl() + "/", "x"));
    ASSERT_TRUE(got.ok()) << got.status.message();
    EXPECT_EQ(got.value, "fine");
  }
}

TEST(HttpClientTest, OneClientServesManyThreadsAtOnce) {
  FakeServer fake(Tls(), [](const RecordedRequest& r) {
    FakeReply reply;
    reply.delay_ms = 5;
    reply.body = "echo " + r.body;
    return reply;
  });
  HttpClient client(TestCaFile());
  constexpr int kThreads = 8;
  constexpr int kCalls = 10;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string body = std::to_string(t) + "-" + std::to_string(i);
        Result<std::string> got =
            client.Perform(Post(fake.BaseUrl() + "/", body));
        if (!got.ok() || got.value != "echo " + body) ++failures[t];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;
  EXPECT_EQ(fake.Requests().size(), std::size_t{kThreads * kCalls});
  // Idle handles keep their connections for the next exchange.
  EXPECT_LT(fake.Connections(), kThreads * kCalls);
}

}  // namespace
}  // namespace zarix
