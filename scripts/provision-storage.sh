#!/usr/bin/env bash
# Creates the three settings files a reader board is provisioned with:
#   eth0-setting  network settings, five lines key=value
#   reader.db     table readerInfo with row 1 (device address, service URL)
#   card.db       table card, the empty pending card queue
# See usage() or run with --help.
set -euo pipefail
export LC_ALL=C

prog=$(basename "$0")

usage() {
  cat <<USAGE
Usage: $prog DIR [options]

Creates in DIR the settings files of a reader board, as /etc holds them on
the device: eth0-setting, reader.db and card.db. DIR is made if missing.
Nothing is replaced unless --force is given.

Reader settings (reader.db, table readerInfo, row 1):
  --url URL        access service URL, at most 255 characters and no control
                   characters; stored exactly as given. Without --url the URL
                   is left NULL and the reader uses its built-in endpoint.
  --devaddr N      device address sent as DeviceId, a signed 32-bit decimal
                   integer (default 0)

Network settings (eth0-setting; the reader never applies them itself):
  --ip ADDR        IP address     (default 192.168.1.100)
  --mask MASK      network mask   (default 255.255.255.0)
  --gateway ADDR   gateway        (default 192.168.1.1)
  --dns ADDR       DNS server     (default 192.168.1.1)
  --mac MAC        MAC address    (default 02:00:00:00:00:01)
  Each line KEY=VALUE may hold at most 62 characters.

Other:
  --force          replace existing files; a replaced card.db loses the card
                   numbers queued in it
  -h, --help       show this text

Options also take the form --name=VALUE. Needs the sqlite3 command-line tool
(scripts/install-deps.sh installs it).

Example:
  $prog /tmp/board-etc --url https://gate.example.com/ws/AccessGate --devaddr 7
USAGE
}

fail() {
  echo "$prog: $*" >&2
  exit 2
}

dir=""
url=""
have_url=0
devaddr=0
ip=192.168.1.100
mask=255.255.255.0
gateway=192.168.1.1
dns=192.168.1.1
mac=02:00:00:00:00:01
force=0

while [ "$#" -gt 0 ]; do
  arg=$1
  shift
  case "$arg" in
    -h|--help) usage; exit 0 ;;
    --force) force=1; continue ;;
    --*=*) name=${arg%%=*}; value=${arg#*=} ;;
    --*)
      name=$arg
      [ "$#" -gt 0 ] || fail "$name needs a value (see --help)"
      value=$1
      shift ;;
    *)
      [ -z "$dir" ] || fail "only one DIR may be given (see --help)"
      dir=$arg
      continue ;;
  esac
  case "$name" in
    --url) url=$value; have_url=1 ;;
    --devaddr) devaddr=$value ;;
    --ip) ip=$value ;;
    --mask) mask=$value ;;
    --gateway) gateway=$value ;;
    --dns) dns=$value ;;
    --mac) mac=$value ;;
    *) fail "unknown option $name (see --help)" ;;
  esac
done

[ -n "$dir" ] || { usage >&2; exit 2; }
command -v sqlite3 >/dev/null || fail "needs the sqlite3 command-line tool (scripts/install-deps.sh installs it)"

# --- checks ---------------------------------------------------------------------

if [ "$have_url" -eq 1 ]; then
  [ "${#url}" -le 255 ] || fail "--url is ${#url} characters long; at most 255 are allowed"
  [[ ! "$url" =~ [[:cntrl:]] ]] || fail "--url must not hold control characters"
fi

[[ "$devaddr" =~ ^([+-]?)0*([0-9]{1,10})$ ]] || fail "--devaddr must be a signed 32-bit decimal integer"
sign=${BASH_REMATCH[1]}
digits=${BASH_REMATCH[2]}
devaddr=$((10#$digits))
[ "$sign" = "-" ] && devaddr=$((-devaddr))
[ "$devaddr" -ge -2147483648 ] && [ "$devaddr" -le 2147483647 ] ||
  fail "--devaddr must lie within -2147483648 and 2147483647"

net_keys=(IP Mask Gateway DNS MAC)
net_values=("$ip" "$mask" "$gateway" "$dns" "$mac")
for i in 0 1 2 3 4; do
  key=${net_keys[$i]}
  value=${net_values[$i]}
  [[ ! "$value" =~ [[:cntrl:]] ]] || fail "the $key value must not hold control characters"
  # The reader composes each line in 64 bytes with its line feed and a zero.
  line="$key=$value"
  [ "${#line}" -le 62 ] || fail "the line $key=... is ${#line} characters long; at most 62 are allowed"
done

# --- files ------------------------------------------------------------------------

mkdir -p -- "$dir"
names=(eth0-setting reader.db card.db)
if [ "$force" -eq 0 ]; then
  for name in "${names[@]}"; do
    [ ! -e "$dir/$name" ] || fail "$dir/$name exists; use --force to replace it"
  done
fi

# Everything is made under temporary names first and moved into place only
# when all three are complete.
tmp_suffix=".provision.$$"
cleanup() {
  for name in "${names[@]}"; do rm -f -- "$dir/$name$tmp_suffix"; done
}
trap cleanup EXIT

for i in 0 1 2 3 4; do
  printf '%s=%s\n' "${net_keys[$i]}" "${net_values[$i]}"
done >"$dir/eth0-setting$tmp_suffix"

# The URL enters the SQL only as hexadecimal bytes, so no character of it can
# end the literal or change the statement.
if [ "$have_url" -eq 1 ]; then
  url_hex=$(printf '%s' "$url" | od -An -v -tx1 | tr -d ' \n')
  url_sql="cast(x'$url_hex' as text)"
else
  url_sql="NULL"
fi

sqlite3 -bail -batch "$dir/reader.db$tmp_suffix" <<SQL
create table readerInfo(id INTEGER PRIMARY KEY, devAddr INTEGER, serverUrl TEXT);
insert into readerInfo(id, devAddr, serverUrl) values(1, $devaddr, $url_sql);
SQL

sqlite3 -bail -batch "$dir/card.db$tmp_suffix" <<SQL
create table card(id INTEGER PRIMARY KEY AUTOINCREMENT, cardNum TEXT NOT NULL);
SQL

for name in "${names[@]}"; do
  chmod 0644 -- "$dir/$name$tmp_suffix"
  mv -f -- "$dir/$name$tmp_suffix" "$dir/$name"
done
trap - EXIT
echo "provisioned $dir: ${names[*]}"
