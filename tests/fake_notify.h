// FakeNotify: the notification services as whole-program tests meet them,
// on one TLS listener at kNotifyAddress:443 (netns.h), told apart by the Host
// header. Each host checks a request the way its service documents it and
// answers as the service does, taking or refusing the message:
//   qyapi.weixin.qq.com  POST /cgi-bin/webhook/send?key=KEY, JSON
//                        {"msgtype":"text","text":{"content":...}}
//   oapi.dingtalk.com    POST /robot/send?access_token=TOKEN[&timestamp=MS
//                        &sign=...], the same JSON; the signature checked
//                        here with OpenSSL against kDingtalkSecret
//   open.feishu.cn       POST /open-apis/bot/v2/hook/ID, JSON
//                        {"msg_type":"text","content":{"text":...}} [with
//                        "timestamp" and "sign" checked against
//                        kFeishuSecret]
//   api.telegram.org     POST /bot<TOKEN>/sendMessage, JSON chat_id and text
//   api.day.app          POST /<key>, JSON title and body
//   sctapi.ftqq.com      POST /<key>.send, a form with title and desp
//   hc-ping.com          GET /<uuid> or /<uuid>/fail, answered "OK"
//   notify.zarix.test    a webhook (any other path) and an Uptime Kuma push
//                        monitor (GET /api/push/<token>?status=&msg=&ping=)
// The keys each host takes are kNotifyKey (in the path or query); any other
// key is refused as the service refuses it.
//
// Thread safety: every method may be called from any thread.
#ifndef ZARIX_TESTS_FAKE_NOTIFY_H_
#define ZARIX_TESTS_FAKE_NOTIFY_H_

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fake_server.h"
#include "netns.h"

namespace zarix::test {
// Every host's key: a secret that must never appear in the program's output.
inline constexpr char kNotifyKey[] = "n0t1fy-k3y-never-shown";
inline constexpr char kDingtalkSecret[] = "SECdingtalk-signing-secret";
inline constexpr char kFeishuSecret[] = "feishu-signing-secret";

// One message a host took: the text a person would read (or, for a
// webhook, the body; for a ping, its path and query).
struct TakenMessage {
  std::string host;
  std::string text;
};

class FakeNotify {
 public:
  FakeNotify();

  // What a host does with the next requests. kRefuseQuotingKey refuses as
  // kRefuse does, with the service's message followed by " (key KEY)", as a
  // service that quotes what it was sent.
  enum class Mode { kTake, kStall, kRefuse, kRefuseQuotingKey };
  void SetMode(const std::string& host, Mode mode);

  // The messages taken, in order, of every host or of one.
  std::vector<TakenMessage> Taken() const;
  std::vector<std::string> TakenBy(const std::string& host) const;
  // Requests a host refused because their format was wrong, with why.
  std::vector<std::string> Malformed() const;
  // Every request, taken or not.
  std::vector<RecordedRequest> Requests() const { return server_.Requests(); }

 private:
  FakeReply answer(const RecordedRequest& request);

  mutable std::mutex mu_;
  std::map<std::string, Mode> modes_;
  std::vector<TakenMessage> taken_;
  std::vector<std::string> malformed_;
  FakeServer server_;
};

}  // namespace zarix::test

#endif  // ZARIX_TESTS_FAKE_NOTIFY_H_
