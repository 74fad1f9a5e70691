#!/usr/bin/env bash
# Makes the certificates the fake servers present, in the folder named by $1:
#   ca.pem                      the test CA that the tests trust
#   server.pem/.key             signed by it for the loopback names, the
#                               real endpoint names (DNSPod, echo services,
#                               notification services) and the test names
#                               (used inside a private network namespace
#                               whose hosts file points them at loopback)
#   wrongname.pem/.key          signed by it for a name no test connects to
#   untrusted.pem/.key          self-signed, for the loopback names
set -euo pipefail
out="$1"
mkdir -p "$out"
cd "$out"
days=3650
ossl() { openssl "$@" 2>/dev/null; }

ossl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days "$days" \
  -subj "/CN=zarix test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"

leaf() {  # name, subjectAltName
  ossl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$1"
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$2" > "$1.ext"
  ossl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$1.pem" \
    -days "$days" -extfile "$1.ext"
  rm -f "$1.csr" "$1.ext"
}
leaf server "DNS:localhost,DNS:dnsapi.cn,DNS:dnspod.tencentcloudapi.com,DNS:dnspod.intl.tencentcloudapi.com,DNS:api.ipify.org,DNS:api6.ipify.org,DNS:echo.zarix.test,DNS:other.zarix.test,DNS:qyapi.weixin.qq.com,DNS:oapi.dingtalk.com,DNS:open.feishu.cn,DNS:open.larksuite.com,DNS:api.telegram.org,DNS:api.day.app,DNS:sctapi.ftqq.com,DNS:hc-ping.com,DNS:notify.zarix.test,IP:127.0.0.1,IP:127.0.0.2,IP:127.0.0.3,IP:::1,IP:fd00:ec::1"
leaf wrongname "DNS:wrong.invalid"

ossl req -x509 -newkey rsa:2048 -nodes -keyout untrusted.key -out untrusted.pem -days "$days" \
  -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,DNS:dnsapi.cn,DNS:dnspod.tencentcloudapi.com,IP:127.0.0.1"
rm -f ca.srl
