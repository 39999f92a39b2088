#!/usr/bin/env bash
# Starts `moravine relay` the way moravine-relay.service does, for machines where systemd is not
# PID 1: the unit's Environment= defaults, then the environment file over them, then the
# unit's ExecStart with the state folder in place of /var/lib/moravine, run from that folder
# with the unit's umask, as an unprivileged user without capabilities or new privileges.
# Usage: run_as_service.sh <unit file> <environment file> <state folder> <uid>
set -euo pipefail
unit=$1 environment=$2 state=$3 uid=$4
set -a
eval "$(sed -n 's/^Environment=//p' "$unit")"
# shellcheck disable=SC1090
. "$environment"
set +a
# ExecStart with its continuation lines joined; systemd expands ${NAME} as one word and $NAME
# split at whitespace, which is what the shell's unquoted expansion below does for these values.
command=$(sed -n '/^ExecStart=/,/[^\\]$/p' "$unit" | sed -e 's/^ExecStart=//' -e 's/\\$//' | tr '\n' ' ')
command=${command//\/var\/lib\/moravine/$state}
umask "$(sed -n 's/^UMask=//p' "$unit")"
cd "$state"
eval "exec setpriv --reuid=$uid --regid=$uid --clear-groups --no-new-privs --inh-caps=-all --bounding-set=-all $command"
