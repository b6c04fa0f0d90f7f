#!/bin/bash
# Runs inside the USB test guest (as root, in the chroot the guest's init
# made): one pytest session over tests/usb, its exit status written to
# build/usb/result for tests/usb/run. $1 is the project folder's read-write
# share; the project itself is read at its own path, through the cached,
# read-only root (writes there land in the guest's tmpfs and vanish).
share="$1"
source "$share/build/usb/session"
cd "$KAVRO_ROOT" || exit 1
export HOME=/root PATH="$KAVRO_VENV/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
export PYTHONDONTWRITEBYTECODE=1 KAVRO_USB_GUEST=1
export KAVRO_USB_BUILD="$share/build/usb"
echo "kavro-usb-guest: up after $(cut -d' ' -f1 /proc/uptime) s; kernel $(uname -r)"
t0=$(cut -d' ' -f1 /proc/uptime)
"$KAVRO_VENV/bin/python" -c 'import kavro_schema'
echo "kavro-usb-guest: python imports kavro_schema in $(echo "$(cut -d' ' -f1 /proc/uptime) - $t0" | bc 2>/dev/null || echo "?") s"
status=0
"$KAVRO_VENV/bin/python" -m pytest -p no:cacheprovider -p no:hypothesispytest -c "$KAVRO_ROOT/tests/usb/pytest.ini" \
  "$KAVRO_ROOT/tests/usb" "${KAVRO_USB_PYTEST_ARGS[@]}" || status=$?
echo "$status" > "$share/build/usb/result"
sync
echo "kavro-usb-guest: pytest exited $status after $(cut -d' ' -f1 /proc/uptime) s"
