#!/usr/bin/env bash
# Writes the manual pages, gzipped: moravine(1) and one page per mode whose OPTIONS section is
# the mode's own --help output, so the pages list exactly the flags the executable takes.
# Usage: packaging/manpages.sh <moravine executable> <output folder>
set -euo pipefail
binary=$1
out=$2
mkdir -p "$out"
version=$("$binary" --version | cut -d' ' -f2)
date=$(date -u -d "@${SOURCE_DATE_EPOCH:-$(date +%s)}" +%Y-%m-%d)

# roff-safe text: backslashes and hyphens escaped, no line starting with a control character.
roff() { sed -e 's/\\/\\e/g' -e 's/-/\\-/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"; }

header() {  # name, one-line summary
  printf '.TH %s 1 "%s" "moravine %s" "User Commands"\n' "$(echo "$1" | tr a-z A-Z)" "$date" "$version"
  printf '.SH NAME\n%s \\- %s\n' "$(echo "$1" | roff)" "$2"
}

# The flag list of `moravine <mode> --help` (written to standard error after the mode's
# "help requested" log line) as tagged paragraphs.
options() {
  # The mode ends with status 1 after a help request, as after any flag error.
  { "$binary" "$1" --help 2>&1 >/dev/null || true; } | sed -n '/^Usage of /,$p' |
    while IFS= read -r line; do
      case $line in
        "  -"*)
          set -- ${line#  -}
          printf '.TP\n\\fB\\-\\-%s\\fR' "$(echo "$1" | roff)"
          if [ $# -gt 1 ]; then printf ' \\fI%s\\fR' "$2"; fi
          printf '\n' ;;
        "    	"*) printf '%s\n' "$(printf '%s' "${line#*	}" | roff)" ;;
      esac
    done
}

footer() {
  printf '.SH "EXIT STATUS"\n0 on success, 1 when the mode fails (a flag it does not know or cannot parse among them).\n'
  printf '.SH "SEE ALSO"\n\\fBmoravine\\fR(1), \\fBmoravine\\-relay\\fR(1), \\fBmoravine\\-agent\\fR(1), \\fBmoravine\\-send\\fR(1), \\fBmoravine\\-receive\\fR(1)\n'
}

page() {  # mode, summary, synopsis arguments, description
  {
    header "moravine-$1" "$2"
    printf '.SH SYNOPSIS\n\\fBmoravine %s\\fR %s\n' "$1" "$3"
    printf '.SH DESCRIPTION\n%s\n' "$4"
    printf '.SH OPTIONS\nEach flag may be written with one or two dashes, and its value after a space or an equals sign.\n'
    options "$1"
    footer
  } | gzip -9n >"$out/moravine-$1.1.gz"
}

page relay "libp2p relay and transfer coordinator" "[\\fIoptions\\fR]" \
"Serves the public circuit relay that senders and receivers meet through, over TCP and QUIC, and the
coordinator that hands out six\\-digit codes over HTTP, optionally with a static website beside it.
It prints its peer ID (\\fBMORAVINE_RELAY_PEER=\\fR), its relay addresses (\\fBRELAY_ADDR=\\fR) and
its coordinator URL (\\fBCOORDINATOR=\\fR) on standard output. The identity key is made on first
start with mode 0600. A Redis password for \\fB\\-\\-registry\\fR is read from the environment
variable \\fBMORAVINE_REGISTRY_PASSWORD\\fR, so it never shows on a command line. The packaged
service \\fBmoravine\\-relay.service\\fR takes its settings from \\fI/etc/default/moravine\\-relay\\fR
and keeps its key in \\fI/var/lib/moravine\\fR."
page agent "local agent a website drives" "\\fB\\-\\-relay\\fR \\fIaddress\\fR \\fB\\-\\-coordinator\\fR \\fIurl\\fR \\fB\\-\\-site\\fR \\fIorigin\\fR [\\fIoptions\\fR]" \
"Serves a local HTTP API on 127.0.0.1 that the website admitted with \\fB\\-\\-site\\fR drives from
the user's browser: it uploads, sends and receives files over libp2p through the relay, and keeps
a transfer cache."
page send "send a file and print its code" "\\fB\\-\\-relay\\fR \\fIaddress\\fR \\fB\\-\\-coordinator\\fR \\fIurl\\fR \\fB\\-\\-file\\fR \\fIpath\\fR [\\fIoptions\\fR]" \
"Registers the file with the coordinator, prints \\fBCODE=\\fR and the file's SHA\\-256, and serves it
to the receiver that claims the code, directly once hole punching has worked and through the relay
until then."
page receive "receive a file by its code" "\\fB\\-\\-relay\\fR \\fIaddress\\fR \\fB\\-\\-coordinator\\fR \\fIurl\\fR \\fB\\-\\-code\\fR \\fIcode\\fR [\\fIoptions\\fR]" \
"Claims the code, fetches the file from the sender and checks its SHA\\-256; prints the route
(\\fBROUTE=Direct\\fR or \\fBROUTE=Relay\\fR), the file's path and its digest."

{
  header moravine "move files between devices with a six-digit code"
  printf '.SH SYNOPSIS\n\\fBmoravine\\fR\n.br\n\\fBmoravine\\fR \\fIrelay\\fR|\\fIagent\\fR|\\fIsend\\fR|\\fIreceive\\fR [\\fIoptions\\fR]\n.br\n\\fBmoravine \\-\\-version\\fR\n'
  printf '.SH DESCRIPTION\n%s\n' \
"Moravine moves a file, or a selection of files packed into one tar archive, from one device to
another over a direct, encrypted libp2p connection. The sender gets a six\\-digit code, the receiver
enters it; bytes go through a public relay only until hole punching has made a direct connection,
and every receiver checks a SHA\\-256 digest.
.PP
Without arguments \\fBmoravine\\fR is the desktop launcher: it serves a control page on
http://127.0.0.1:8939 and opens it in the browser, and from there starts and stops an agent.
.PP
The first argument otherwise names the mode; each mode has its own page and lists its flags with
\\fB\\-\\-help\\fR. \\fB\\-\\-version\\fR (or \\fBversion\\fR) prints the version and the commit
the executable was built from."
  printf '.SH "EXIT STATUS"\n0 on success, 1 when the mode fails, 2 when the first argument is not a mode.\n'
  printf '.SH "SEE ALSO"\n\\fBmoravine\\-relay\\fR(1), \\fBmoravine\\-agent\\fR(1), \\fBmoravine\\-send\\fR(1), \\fBmoravine\\-receive\\fR(1)\n'
} | gzip -9n >"$out/moravine.1.gz"
