# The container image of zarix, built from a checkout by a container engine:
#
#   docker build -t zarix -f Containerfile .
#   podman build -t zarix -f Containerfile .
#   docker buildx build --platform linux/amd64,linux/arm64,linux/arm/v7 -t zarix .
#
# The first stage runs on Debian 12 (bookworm) and builds the static
# executable with scripts/build-static.sh for the platform asked for (under
# buildx, the build stage runs on the build machine's own platform and
# cross-builds); the second stage is FROM scratch and holds only what
# scripts/build-image.sh puts in the image: the executable, the CA bundle of
# Debian's ca-certificates package, and /etc/passwd and /etc/group with the
# user zarix (65532). It runs as that user, with no shell.
#
# scripts/build-image.sh makes the same image without an engine, offline,
# as a reproducible OCI archive for the three platforms at once; this file
# pulls debian:bookworm and Debian's packages instead. It is not built by
# the project's CI, which has neither an engine nor a registry to pull from.

FROM --platform=$BUILDPLATFORM debian:bookworm AS build
ARG TARGETARCH
ARG TARGETVARIANT
WORKDIR /src
COPY . .
# Debian's name of the target architecture; scripts/build-static.sh installs
# what it needs through scripts/install-deps.sh.
RUN set -eu; \
    case "$TARGETARCH$TARGETVARIANT" in \
      amd64) arch=amd64 ;; \
      arm64*) arch=arm64 ;; \
      armv7) arch=armhf ;; \
      *) echo "unsupported platform: $TARGETARCH$TARGETVARIANT" >&2; exit 1 ;; \
    esac; \
    apt-get update -qq; \
    apt-get install -y -qq --no-install-recommends ca-certificates; \
    scripts/build-static.sh "$arch"; \
    mkdir -p /image/usr/bin /image/etc/ssl/certs; \
    install -m 0755 "build-static-$arch/zarix" /image/usr/bin/zarix; \
    install -m 0644 /etc/ssl/certs/ca-certificates.crt /image/etc/ssl/certs/; \
    printf 'root:x:0:0:root:/:/nonexistent\nzarix:x:65532:65532:zarix:/:/nonexistent\n' \
      >/image/etc/passwd; \
    printf 'root:x:0:\nzarix:x:65532:\n' >/image/etc/group

FROM scratch
# The project version, project(zarix VERSION ...) of CMakeLists.txt
# (scripts/check-image.sh keeps the two equal).
ARG ZARIX_VERSION=0.1.0
COPY --from=build /image/ /
USER 65532:65532
ENTRYPOINT ["/usr/bin/zarix", "-c", "/etc/zarix/zarix.ini"]
LABEL org.opencontainers.image.title="zarix" \
      org.opencontainers.image.description="Unattended dynamic-DNS updater for DNSPod: keeps A and AAAA records pointed at the public address" \
      org.opencontainers.image.source="https://zarix.invalid/" \
      org.opencontainers.image.licenses="MIT" \
      org.opencontainers.image.version="$ZARIX_VERSION"
