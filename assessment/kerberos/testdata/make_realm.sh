#!/bin/sh
# Makes a throwaway realm in DIR: KDC configuration and database, a KDC on 127.0.0.1:PORT, the
# service principal SERVICE in DIR/service.keytab, and credentials of client@KORVEL.TEST in
# DIR/ccache. Prints the KDC's pid. Nothing outside DIR is read or written.
# Usage: make_realm.sh DIR PORT SERVICE
set -eu
D=$1 PORT=$2 SERVICE=$3 REALM=KORVEL.TEST
cat >"$D/krb5.conf" <<CONF
[libdefaults]
  default_realm = $REALM
  dns_lookup_kdc = false
  dns_lookup_realm = false
  dns_canonicalize_hostname = false
  rdns = false
  udp_preference_limit = 1
[realms]
  $REALM = {
    kdc = 127.0.0.1:$PORT
  }
CONF
cat >"$D/kdc.conf" <<CONF
[kdcdefaults]
  kdc_listen = 127.0.0.1:$PORT
  kdc_tcp_listen = 127.0.0.1:$PORT
[realms]
  $REALM = {
    database_name = $D/principal
    key_stash_file = $D/stash
    acl_file = $D/kadm5.acl
  }
[logging]
  kdc = FILE:$D/kdc.log
CONF
export KRB5_CONFIG="$D/krb5.conf" KRB5_KDC_PROFILE="$D/kdc.conf" KRB5CCNAME="FILE:$D/ccache"
master=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
kdb5_util -r "$REALM" create -s -P "$master" >/dev/null 2>&1
kadmin.local -r "$REALM" -q "addprinc -randkey client@$REALM" >/dev/null 2>&1
kadmin.local -r "$REALM" -q "addprinc -randkey $SERVICE@$REALM" >/dev/null 2>&1
kadmin.local -r "$REALM" -q "ktadd -k $D/client.keytab client@$REALM" >/dev/null 2>&1
kadmin.local -r "$REALM" -q "ktadd -k $D/service.keytab $SERVICE@$REALM" >/dev/null 2>&1
krb5kdc -n -r "$REALM" -P "$D/kdc.pid" >/dev/null 2>&1 &
kdc=$!
i=0
until kinit -k -t "$D/client.keytab" "client@$REALM" >/dev/null 2>&1; do
  i=$((i + 1))
  if [ $i -ge 100 ]; then kill $kdc; exit 1; fi
  sleep 0.05
done
echo $kdc
