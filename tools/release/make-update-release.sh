#!/usr/bin/env bash
# Packs a bundle directory as an update release: the tar.gz archive, its minisign signature and the manifest.
#
# Usage: make-update-release.sh --bundle DIR --version VERSION --base-url URL --secret-key FILE --out DIR
#                               [--notes TEXT] [--pub-date RFC3339] [--platform KEY] [--legacy-signature]
#
# Writes OUT/<name>-<version>-<platform>.tar.gz, its .minisig and OUT/update.json, whose archive URL is
# BASE_URL/<archive file name>. The archive holds the bundle's content at its top (bin/..., Resources/...).
# The signature's trusted comment is "bravik-print-helper VERSION PLATFORM": the updater installs a release only as
# the version and platform signed there. The bundle must be whole: bin/bravik-print-helper and
# lib/bph-webview-host executable, lib/libbph-archive.so an ELF file.
# minisign asks for the key's password unless the key was made without one (minisign -G -W).
set -euo pipefail

usage() { sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

bundle="" version="" base_url="" secret_key="" out="" notes="" pub_date="" platform="linux-x86_64" legacy=""
while [ $# -gt 0 ]; do
  case "$1" in
    --bundle) bundle=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    --base-url) base_url=${2%/}; shift 2 ;;
    --secret-key) secret_key=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --notes) notes=$2; shift 2 ;;
    --pub-date) pub_date=$2; shift 2 ;;
    --platform) platform=$2; shift 2 ;;
    --legacy-signature) legacy="-l"; shift ;;
    *) usage ;;
  esac
done
[ -n "$bundle" ] && [ -n "$version" ] && [ -n "$base_url" ] && [ -n "$secret_key" ] && [ -n "$out" ] || usage

case "$base_url" in
  https://*) ;;
  *) echo "the base URL must use https: $base_url" >&2; exit 1 ;;
esac
# The version and platform become words of the trusted comment; the updater compares them with the manifest's.
semver='^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$'
if ! [[ $version =~ $semver ]]; then
  echo "the version is not a semantic version: $version" >&2
  exit 1
fi
if ! [[ $platform =~ ^[a-z0-9_-]+$ ]]; then
  echo "the platform key is not one word: $platform" >&2
  exit 1
fi
for program in bin/bravik-print-helper lib/bph-webview-host; do
  if [ -L "$bundle/$program" ] || [ ! -f "$bundle/$program" ] || [ ! -x "$bundle/$program" ]; then
    echo "$bundle holds no executable $program" >&2
    exit 1
  fi
done
module=lib/libbph-archive.so
if [ -L "$bundle/$module" ] || [ ! -f "$bundle/$module" ] \
    || [ "$(head -c 4 "$bundle/$module" | od -An -tx1 | tr -d ' \n')" != 7f454c46 ]; then
  echo "$bundle holds no shared object $module" >&2
  exit 1
fi
[ -n "$pub_date" ] || pub_date=$(date -u +%Y-%m-%dT%H:%M:%SZ)

json_string() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  s=${s//$'\n'/\\n}
  s=${s//$'\r'/\\r}
  s=${s//$'\t'/\\t}
  printf '"%s"' "$s"
}

mkdir -p "$out"
name="bravik-print-helper-$version-$platform.tar.gz"
archive="$out/$name"
# Owner and group of the build machine mean nothing on the user's.
tar -C "$bundle" --owner=0 --group=0 --numeric-owner --sort=name -czf "$archive" .
rm -f "$archive.minisig"
minisign -S $legacy -s "$secret_key" -m "$archive" -x "$archive.minisig" -t "bravik-print-helper $version $platform"
signature=$(cat "$archive.minisig"; printf x)
signature=${signature%x}

cat > "$out/update.json" <<JSON
{
  "version": $(json_string "$version"),
  "notes": $(json_string "$notes"),
  "pub_date": $(json_string "$pub_date"),
  "platforms": {
    $(json_string "$platform"): {
      "url": $(json_string "$base_url/$name"),
      "signature": $(json_string "$signature")
    }
  }
}
JSON
echo "$archive"
echo "$out/update.json"
