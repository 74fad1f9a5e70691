// A PublishRecord over a client the test or benchmark owns, for an Updater
// that should use a client made with a fake's address.
#ifndef ZARIX_TESTS_PUBLISH_H_
#define ZARIX_TESTS_PUBLISH_H_

#include "schedule.h"

namespace zarix::test {

// Publishes through `pod`'s SetDdnsRecord (a DNSPod or a DNSPod3); `pod`
// must outlive the result.
template <typename Pod>
PublishRecord PublishWith(Pod& pod) {
  return [&pod](const DomainConfig& d, const std::string& value,
                FailureDetail* detail) {
    return pod.SetDdnsRecord(d.Domain, d.Prefix, d.Type, value, detail, d.Line);
  };
}

}  // namespace zarix::test

#endif  // ZARIX_TESTS_PUBLISH_H_
