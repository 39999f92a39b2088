#!/usr/bin/env bash
# Builds and removes the network namespace topology of the NAT traversal tests. Every
# name carries PREFIX, so parallel runs do not collide, and all traffic stays inside the
# namespaces.
#
#   public segment 198.51.100.0/24: a bridge in PREFIX-pub
#     relay     PREFIX-relay  198.51.100.10
#     router a  PREFIX-ra     wan 198.51.100.1, lan 10.10.1.1/24 -- host PREFIX-a 10.10.1.2
#     router b  PREFIX-rb     wan 198.51.100.2, lan 10.10.2.1/24 -- host PREFIX-b 10.10.2.2
#
# NAT kinds, per router:
#   cone       masquerade: keeps the source port when it is free, so one inside address and
#              port leave as the same outside port whatever the destination
#              (endpoint-independent mapping, what hole punching needs)
#   symmetric  masquerade fully-random: every new flow leaves from a random port
#              (endpoint-dependent mapping: the port a third party observed is useless)
# Both drop unsolicited inbound traffic (address-and-port-dependent filtering), as home
# routers do: only replies to flows started inside pass.
#   cone-answering  cone, but unsolicited inbound traffic is answered instead of dropped:
#              a TCP reset for TCP, ICMP port unreachable for everything else, as some
#              routers do (and a host with no firewall)
#   cone-refusing-syns  cone, but every inbound TCP SYN is refused with a reset, even one
#              that crosses a SYN of our own to the same peer, as strict TCP firewalls do:
#              between two of them TCP simultaneous open never completes, whatever the
#              timing, while UDP punches as through a cone
#
# Link conditions, per router (ra, rb), for everything it forwards in either direction:
#   RATE_MBIT  a token bucket on both of its interfaces, with 50 ms of queue at that rate
#   LOSS       percent of packets dropped at random (nftables numgen), two decimals at most
#   DELAY_MS   one-way delay: packets wait in a netfilter queue (iptables NFQUEUE) served by DELAY_TOOL
#              (tests/netns/link_delay.cpp), which lives as long as the namespace
# 0 leaves a condition out. The hosts send wire-sized packets (no segmentation offload), so
# a loss is one packet as on a real link, not a 64 KiB burst of them.
#
# Usage: topology.sh up PREFIX NAT_A NAT_B
#        topology.sh shape PREFIX ROUTER RATE_MBIT LOSS DELAY_MS DELAY_TOOL
#        topology.sh down PREFIX
set -euo pipefail

roles=(pub relay ra rb a b)
piddir=/run/moravine-links

down() {
    local prefix=$1 role pidfile
    for pidfile in "$piddir/$prefix"-*.pid; do
        [ -f "$pidfile" ] || continue
        kill "$(cat "$pidfile")" 2>/dev/null || true
        rm -f "$pidfile"
    done
    for role in "${roles[@]}"; do
        ip netns del "$prefix-$role" 2>/dev/null || true
    done
}

shape() {
    local prefix=$1 name=$2 rate=$3 loss=$4 delay=$5 tool=$6
    local r="$prefix-$name" ns dev
    for ns in a b relay; do
        ip netns exec "$prefix-$ns" ethtool -K eth0 tso off gso off gro off >/dev/null 2>&1 || true
    done
    for dev in wan lan; do
        tc -n "$r" qdisc del dev "$dev" root 2>/dev/null || true
    done
    if [ "$rate" != 0 ]; then
        # Burst: 2 ms at the rate, at least a few full-size packets.
        local burst=$(( rate * 1000000 / 8 / 500 ))
        [ "$burst" -ge 16000 ] || burst=16000
        for dev in wan lan; do
            tc -n "$r" qdisc add dev "$dev" root tbf rate "${rate}mbit" burst "$burst" latency 50ms
        done
    fi
    ip netns exec "$r" nft delete table inet links 2>/dev/null || true
    ip netns exec "$r" iptables -t mangle -F FORWARD 2>/dev/null || true
    local rules="" basis
    basis=$(awk -v p="$loss" 'BEGIN { printf "%d", p * 100 + 0.5 }')
    [ "$basis" = 0 ] || rules="numgen random mod 10000 < $basis drop"
    if [ "$delay" != 0 ]; then
        mkdir -p "$piddir"
        local pidfile="$piddir/$r.pid"
        [ -f "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null || true
        ip netns exec "$r" "$tool" --queue 0 --ms "$delay" --netns "$r" --pidfile "$pidfile"
        # This kernel has the queue only as an xtables target (no nft queue statement).
        ip netns exec "$r" iptables -t mangle -A FORWARD -j NFQUEUE --queue-num 0
    fi
    ip netns exec "$r" nft -f - <<RULES
table inet links {
    chain forward {
        type filter hook forward priority filter - 10; policy accept;
        $rules
    }
}
RULES
}

nat_rules() {
    local kind=$1 flags="" unsolicited="drop" refused=""
    case "$kind" in
        cone) flags="" ;;
        symmetric) flags="fully-random" ;;
        cone-answering)
            unsolicited='meta l4proto tcp reject with tcp reset
        iifname "wan" reject with icmpx type port-unreachable'
            ;;
        cone-refusing-syns) refused='iifname "wan" tcp flags & (syn | ack) == syn reject with tcp reset' ;;
        *) echo "unknown NAT kind: $kind" >&2; return 1 ;;
    esac
    cat <<RULES
table ip nat {
    chain postrouting {
        type nat hook postrouting priority srcnat; policy accept;
        oifname "wan" masquerade $flags
    }
}
table inet filter {
    chain input {
        type filter hook input priority filter; policy accept;
        $refused
        iifname "wan" ct state established,related accept
        iifname "wan" $unsolicited
    }
    chain forward {
        type filter hook forward priority filter; policy accept;
        $refused
        iifname "wan" ct state established,related accept
        iifname "wan" $unsolicited
    }
}
RULES
}

# router NAME WAN_ADDRESS LAN_PREFIX (e.g. 10.10.1) NAT_KIND
router() {
    local prefix=$1 name=$2 wan=$3 lan=$4 kind=$5 host=$6
    local r="$prefix-$name" h="$prefix-$host"
    ip -n "$prefix-pub" link add "$name" type veth peer name wan netns "$r"
    ip -n "$prefix-pub" link set "$name" master br0 up
    ip -n "$r" addr add "$wan/24" dev wan
    ip -n "$r" link set wan up
    ip -n "$r" link add lan type veth peer name eth0 netns "$h"
    ip -n "$r" addr add "$lan.1/24" dev lan
    ip -n "$r" link set lan up
    ip -n "$h" addr add "$lan.2/24" dev eth0
    ip -n "$h" link set eth0 up
    ip -n "$h" route add default via "$lan.1"
    ip netns exec "$r" sysctl -qw net.ipv4.ip_forward=1
    nat_rules "$kind" | ip netns exec "$r" nft -f -
}

up() {
    local prefix=$1 nat_a=$2 nat_b=$3 role
    for role in "${roles[@]}"; do
        ip netns add "$prefix-$role"
        ip -n "$prefix-$role" link set lo up
    done
    ip -n "$prefix-pub" link add br0 type bridge
    ip -n "$prefix-pub" link set br0 up

    ip -n "$prefix-pub" link add relay type veth peer name eth0 netns "$prefix-relay"
    ip -n "$prefix-pub" link set relay master br0 up
    ip -n "$prefix-relay" addr add 198.51.100.10/24 dev eth0
    ip -n "$prefix-relay" link set eth0 up

    router "$prefix" ra 198.51.100.1 10.10.1 "$nat_a" a
    router "$prefix" rb 198.51.100.2 10.10.2 "$nat_b" b
}

case "${1:-}" in
    up)
        [ $# -eq 4 ] || { echo "usage: $0 up PREFIX NAT_A NAT_B" >&2; exit 2; }
        # Half a topology is of no use to anyone: clean up whatever was made.
        trap 'down "$2"' ERR
        up "$2" "$3" "$4"
        ;;
    shape)
        [ $# -eq 7 ] || { echo "usage: $0 shape PREFIX ROUTER RATE_MBIT LOSS DELAY_MS DELAY_TOOL" >&2; exit 2; }
        shift
        shape "$@"
        ;;
    down)
        [ $# -eq 2 ] || { echo "usage: $0 down PREFIX" >&2; exit 2; }
        down "$2"
        ;;
    *)
        echo "usage: $0 up PREFIX NAT_A NAT_B | $0 shape PREFIX ROUTER RATE_MBIT LOSS DELAY_MS DELAY_TOOL | $0 down PREFIX" >&2
        exit 2
        ;;
esac
