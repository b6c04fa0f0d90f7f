# Sourced: apt for packages that are not this machine's own, as tests/wheel/run
# (a clean Debian 13 root) and scripts/aarch64-deps (arm64 development
# packages for the cross build) use it. This machine's apt and dpkg state
# are never touched.

# The Debian mirror of this machine's own apt configuration: the first
# source, one-line or deb822, that serves this release's main suite.
kavro_debian_mirror() {
  local codename f
  codename="$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")"
  [ -n "$codename" ] || return 0
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -E 's/\[[^]]*\]//' "$f" |
      awk -v s="$codename" '$1 == "deb" && $3 == s { print $2; exit }'
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v s="$codename" '
      function flush() { if (deb && uri != "" && (" " suites " ") ~ (" " s " ")) { print uri; found = 1 } }
      /^[ \t]*$/ { flush(); if (found) exit; deb = 0; uri = ""; suites = ""; next }
      /^Types:/  { deb = ($0 ~ /(^|[ \t])deb([ \t]|$)/) }
      /^URIs:/   { uri = $2 }
      /^Suites:/ { sub(/^Suites:[ \t]*/, ""); suites = $0 }
      END        { if (!found) flush() }' "$f"
  done
}

# kavro_private_apt DIR MIRROR SUITES ARCH: makes DIR an apt of its own (made
# anew each time) for the main component of SUITES (one or more, separated
# by spaces) at MIRROR, for architecture ARCH alone, and prints the path of
# its configuration file, for APT_CONFIG. Its sources, lists, caches and an
# empty status live under DIR; none of this machine's apt configuration
# files are read (their hooks would run on this machine), except its proxy,
# if it has one. Releases are checked with the Debian archive keyring.
kavro_private_apt() {
  local dir="$1" mirror="$2" suites="$3" arch="$4" suite proxy value
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  rm -rf "$dir"
  mkdir -p "$dir/lists/partial" "$dir/archives/partial" "$dir/parts" "$dir/preferences.d"
  : >"$dir/status"
  : >"$dir/sources.list"
  for suite in $suites; do
    echo "deb [signed-by=$keyring] $mirror $suite main" >>"$dir/sources.list"
  done
  {
    echo "Dir::Etc::Main \"/dev/null\";"
    echo "Dir::Etc::Parts \"$dir/parts\";"
    echo "Dir::Etc::SourceList \"$dir/sources.list\";"
    echo "Dir::Etc::SourceParts \"$dir/parts\";"
    echo "Dir::Etc::Preferences \"/dev/null\";"
    echo "Dir::Etc::PreferencesParts \"$dir/preferences.d\";"
    echo "Dir::State \"$dir\";"
    echo "Dir::State::Lists \"$dir/lists\";"
    echo "Dir::State::status \"$dir/status\";"
    echo "Dir::Cache \"$dir\";"
    echo "Dir::Cache::archives \"$dir/archives\";"
    echo "APT::Architecture \"$arch\";"
    echo "APT::Architectures { \"$arch\"; };"
    echo "APT::Install-Recommends \"false\";"
    echo "Acquire::Languages \"none\";"
    for proxy in Acquire::http::Proxy Acquire::https::Proxy; do
      value="$(apt-config dump "$proxy" 2>/dev/null | sed -n "s/^$proxy \"\(.*\)\";\$/\1/p" | head -n 1)"
      if [ -n "$value" ]; then echo "$proxy \"$value\";"; fi
    done
  } >"$dir/apt.conf"
  echo "$dir/apt.conf"
}
