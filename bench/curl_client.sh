#!/bin/bash
# The comparison client of bench/run.sh: one check-and-update cycle in two curl calls, over
# plain HTTP, in the foreground. Sends the same update path as the agent with its default
# settings and keeps the address in LASTIP.TXT like it.
#   curl_client.sh CHECKIP_HOST UPDATE_HOST USER PASSWORD HOSTNAME
set -u
[ $# -eq 5 ] || { echo "usage: $0 CHECKIP_HOST UPDATE_HOST USER PASSWORD HOSTNAME" >&2; exit 2; }
# -q first: no ~/.curlrc, so every run is configured by this line alone.
page=$(curl -q -s -S --max-time 30 "http://$1/") || exit 1
[[ $page =~ ([0-9]{1,3}\.){3}[0-9]{1,3} ]] || { echo "no address in the page" >&2; exit 1; }
address=${BASH_REMATCH[0]}
reply=$(curl -q -s -S --max-time 30 -u "$3:$4" \
  "http://$2/nic/update?system=kelvra&hostname=$5&myip=$address&wildcard=OFF&backmx=NO&offline=NO") ||
  exit 1
echo "$address" >LASTIP.TXT
echo "$reply"
