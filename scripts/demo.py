#!/usr/bin/python3
"""The demo run (and, with --bench N, the benchmark): the local tenant of tests/peers/tenant.py inside the
private namespace made by scripts/demo, and korvel credentials get against it."""
import json
import os
import shlex
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import conftest  # noqa: E402  (the tenant and metadata fakes of the end-to-end suite)

CLIENT_ID = "korvel:demo:acme:identity:oidc_id_token:5f0c3b9e-7d41-4a8e-9c1f-2b6d8e0a4c77"
DIRECTIVE = {"version": "1.0.0", "id": "demo-directive", "issuedAt": "2024-01-01T00:00:00Z",
             "expirationTime": "2024-01-01T01:00:00Z", "clientWorkload": {"id": "cw-demo"},
             "targetWorkload": {"id": "sw-postgres", "action": "forward"}}
CREDENTIALS = {"PGUSER": "ci-runner", "PGPASSWORD": "s3cret with 'quotes'"}
EXPECTED = "export PGUSER=ci-runner\nexport PGPASSWORD='s3cret with '\\''quotes'\\'''\n"


def say(text):
    print("demo: " + text, flush=True)


def korvel_args(binary):
    return [binary, "credentials", "get", "--client-id", CLIENT_ID, "--id-token", "demo.identity.token",
            "--stack-domain", conftest.DOMAIN, "--server-workload-host", "postgres.internal",
            "--server-workload-port", "5432", "--credential-names", "PGUSER,PGPASSWORD", "--output-format", "sh-export"]


def start(directory):
    tenant = conftest.Tenant(directory)
    tenant.configure(directive=DIRECTIVE, credentials=CREDENTIALS)
    return tenant


def demo(binary):
    say("private network namespace: loopback only, tenant names from tests/e2e/hosts")
    with tempfile.TemporaryDirectory(prefix="korvel-demo-") as directory:
        tenant = start(directory)
        try:
            say(f"local tenant up: identity provider {conftest.IDP_URL}, control plane (gRPC/TLS) "
                f"https://acme.ec.{conftest.DOMAIN}, test CA added to {os.path.basename(tenant.bundle)}")
            args = korvel_args(binary)
            say("$ SSL_CERT_FILE=bundle.pem " + " ".join(shlex.quote(a) for a in ["korvel"] + args[1:]))
            rc, out, err = run(tenant, args)
            sys.stdout.write(out)
            sys.stderr.write(err)
            idp = len(tenant.idp_requests())
            calls = ", ".join(c["method"] for c in tenant.cp_requests())
            say(f"exit status {rc}; identity provider got {idp} token request(s); control plane got {calls}")
            if (rc, out) != (0, EXPECTED):
                say("FAILED: not the expected output")
                return 1
            say("ok")
            return 0
        finally:
            tenant.close()


def run(tenant, args):
    env = {"PATH": "/usr/bin:/bin", "SSL_CERT_FILE": tenant.bundle}
    p = subprocess.run(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


# A child forked from this Python process would carry the parent's peak RSS through exec, so each
# measured command is started by a small C launcher that reports the child's wait4 figures.
MEASURE_C = r"""
#include <stdio.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
int main(int argc, char **argv) {
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  pid_t pid = fork();
  if (pid == 0) { execv(argv[1], argv + 1); _exit(127); }
  int status; struct rusage ru;
  if (wait4(pid, &status, 0, &ru) < 0) return 126;
  clock_gettime(CLOCK_MONOTONIC, &b);
  fprintf(stderr, "MEASURE %f %f %ld %d\n", (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9,
          ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6,
          ru.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : 128);
  return 0;
}
"""


def build_launcher(directory):
    src = os.path.join(directory, "measure.c")
    exe = os.path.join(directory, "measure")
    with open(src, "w") as f:
        f.write(MEASURE_C)
    subprocess.run(["cc", "-O2", "-o", exe, src], check=True)
    return exe


def measured(launcher, cmd, env):
    """Wall time, user+system CPU time (s), peak RSS (MiB) and exit status of one run of cmd."""
    p = subprocess.run([launcher] + cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    line = [l for l in p.stderr.decode().splitlines() if l.startswith("MEASURE ")][-1].split()
    return float(line[1]), float(line[2]), int(line[3]) / 1024.0, int(line[4])


def bench(binary, runs):
    with tempfile.TemporaryDirectory(prefix="korvel-bench-") as directory:
        tenant = start(directory)
        try:
            env = {"PATH": "/usr/bin:/bin", "SSL_CERT_FILE": tenant.bundle}
            form = "grant_type=client_credentials&client_id=" + CLIENT_ID
            launcher = build_launcher(directory)
            curl = ["/usr/bin/curl", "-sS", "-o", "/dev/null", "--cacert", tenant.bundle, "-X", "POST",
                    "-H", "Content-Type: application/x-www-form-urlencoded", "--data", form,
                    conftest.IDP_URL + "/connect/token"]
            results = {}
            for name, cmd in (("korvel credentials get", korvel_args(binary)), ("curl, one HTTPS POST", curl)):
                samples = []
                for _ in range(runs):
                    wall, cpu, rss, rc = measured(launcher, cmd, env)
                    if rc != 0:
                        say(f"FAILED: {name} exited with {rc}")
                        return 1
                    samples.append((wall, cpu, rss))
                results[name] = [statistics.median(s[i] for s in samples) for i in range(3)]
            say(f"median of {runs} runs each, in this namespace, both trusting the same bundle:")
            for name, (wall, cpu, rss) in results.items():
                print(f"  {name:24} wall {wall * 1000:7.1f} ms   user+sys CPU {cpu * 1000:6.1f} ms   "
                      f"peak RSS {rss:6.1f} MiB")
            return 0
        finally:
            tenant.close()


def main():
    binary = sys.argv[1]
    if len(sys.argv) > 3 and sys.argv[2] == "--bench":
        return bench(binary, int(sys.argv[3]))
    return demo(binary)


if __name__ == "__main__":
    sys.exit(main())
