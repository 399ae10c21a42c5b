#!/usr/bin/python3
"""make bench: `korvel credentials get` beside the same network work done by one curl process, the two
verified TLS handshakes alone (tests/bench/handshakes.c, the floor) and `korvel --version`, in one
interleaved run against the local tenant, inside the private namespace made by scripts/demo.

Every one of them trusts the test CA alone, from a file holding only that certificate: korvel through
SSL_CERT_FILE, curl through --cacert with an empty --capath, the floor through its CA argument.
Each command is started by tests/bench/launch.c, so the figures are the command's own (wait4). A ratio is
the median of the per-round ratios (a round runs every command once), with their quartiles beside it. With
strace on the machine, one more run of each, untimed, counts its system calls.
With KORVEL_BENCH_BASELINE naming another korvel binary (an earlier build), its two rows are measured in
the same interleaved rounds, for a before-and-after side by side.
    bench.py KORVEL RUNS
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH_SRC = os.path.join(ROOT, "tests", "bench")
sys.path.insert(0, os.path.join(ROOT, "scripts"))
sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
import demo  # noqa: E402  (the demo tenant, its configuration and korvel's arguments)
import protowire  # noqa: E402

conftest = demo.conftest
IDP_HOST = f"{conftest.TENANT}.id.{conftest.DOMAIN}"
CP_HOST = f"{conftest.TENANT}.ec.{conftest.DOMAIN}"
CP_URL = f"https://{CP_HOST}/korvel.EdgeCommander/"
TOKEN_URL = conftest.IDP_URL + "/connect/token"
# Per transfer: HTTP status, HTTP version, connections opened (0: the previous one was reused).
WRITE_OUT = "%{http_code} %{http_version} %{num_connects}\\n"
CURL_REPORT = ["200 1.1 1", "200 2 1", "200 2 0"]
KORVEL, CURL, FLOOR, FLOOR_STATIC, VERSION = ("`korvel credentials get`", "curl, same network work",
                                               "floor: two verified handshakes", "floor, OpenSSL linked statically",
                                               "`korvel --version`")
# A sample's fields, as tests/bench/launch.c reports them.
WALL, CPU, RSS, VOLUNTARY, INVOLUNTARY, FAULTS = range(6)


class BenchError(Exception):
    pass


def say(text):
    print("bench: " + text, flush=True)


def compile_programs(directory):
    """The launcher and the floor, from tests/bench; the floor also with OpenSSL linked in, when the
    static libraries are there."""
    cc = ["cc", "-O2", "-Wall", "-Wextra", "-Werror"]
    out = {}

    def build(name, source, libs):
        exe = os.path.join(directory, name)
        p = subprocess.run(cc + ["-o", exe, os.path.join(BENCH_SRC, source)] + libs,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if p.returncode != 0:
            raise BenchError(f"cannot build {source}:\n{p.stdout.decode(errors='replace')}")
        out[name] = exe

    build("launch", "launch.c", [])
    build("handshakes", "handshakes.c", ["-lssl", "-lcrypto"])
    static = [subprocess.run(cc[:1] + [f"-print-file-name={lib}"], stdout=subprocess.PIPE).stdout.decode().strip()
              for lib in ("libssl.a", "libcrypto.a")]
    if all(os.path.isabs(path) for path in static):
        build("handshakes-static", "handshakes.c", ["-Wl,-Bstatic", "-lssl", "-lcrypto", "-Wl,-Bdynamic",
                                                    "-ldl", "-pthread"])
    return out


class Command:
    """One measured command: its argv, what a correct run prints, and what the tenant must receive."""

    def __init__(self, name, argv, check, idp=0, cp=()):
        self.name, self.argv, self.check, self.idp, self.cp = name, argv, check, idp, list(cp)
        self.samples = []  # one per round
        self.syscalls = None


def traffic(tenant):
    return len(tenant.idp_requests()), [r["method"] for r in tenant.cp_requests()]


def launched(launcher, argv, env):
    """(wall s, user+sys CPU s, peak RSS MiB, voluntary and involuntary context switches, minor page faults),
    exit status, stdout and stderr of one run of argv."""
    p = subprocess.run([launcher] + argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    lines = p.stderr.decode(errors="replace").splitlines()
    figures = [line.split() for line in lines if line.startswith("MEASURE ")]
    if p.returncode != 0 or not figures:
        raise BenchError(f"the launcher failed ({p.returncode}) on {argv[0]}: {' '.join(lines)}")
    wall, cpu, rss, voluntary, involuntary, faults, rc = figures[-1][1:]
    err = "\n".join(line for line in lines if not line.startswith("MEASURE "))
    return ((float(wall), float(cpu), int(rss) / 1024.0, int(voluntary), int(involuntary), int(faults)), int(rc),
            p.stdout.decode(errors="replace"), err)


def run_checked(launcher, command, tenant, env, wrapper=()):
    """One run of the command (under wrapper, if given), held to what it must print and send."""
    before_idp, before_cp = traffic(tenant)
    figures, rc, out, err = launched(launcher, list(wrapper) + command.argv, env)
    if rc != 0:
        raise BenchError(f"{command.name} exited with {rc}:\n{err}")
    problem = command.check(out)
    if problem:
        raise BenchError(f"{command.name}: {problem}\n{err}")
    after_idp, after_cp = traffic(tenant)
    got = (after_idp - before_idp, after_cp[len(before_cp):])
    if got != (command.idp, command.cp):
        raise BenchError(f"{command.name}: the tenant got {got[0]} token request(s) and {got[1] or 'no call'}, "
                         f"not {command.idp} and {command.cp or 'no call'}")
    return figures


def grpc_message(path):
    """The one message of a unary gRPC reply body, decoded."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 5 or data[0] != 0 or int.from_bytes(data[1:5], "big") != len(data) - 5:
        raise BenchError(f"{os.path.basename(path)}: not one uncompressed gRPC message ({len(data)} bytes)")
    return protowire.decode_strings(data[5:])


def grpc_frame(fields):
    message = protowire.encode_strings({int(k): v for k, v in fields.items()})
    return b"\0" + len(message).to_bytes(4, "big") + message


def capture(launcher, korvel, tenant, env):
    """Runs korvel once and returns what it sent: the token request body and the two control-plane
    calls' fields, which the curl equivalent then sends byte for byte."""
    run_checked(launcher, korvel, tenant, env)
    idp = tenant.idp_requests()[-1]
    calls = {r["method"]: r for r in tenant.cp_requests()[-2:]}
    return idp["body"], calls["GetPolicy"]["fields"], calls["GetCredentials"]["fields"]


def curl_argv(files, token, capath, outputs=None, headers=None):
    """One curl process: the token POST, then GetPolicy and GetCredentials over one HTTP/2 connection.
    outputs and headers (three paths each) keep the replies for checking; otherwise they are dropped."""
    ca = files["ca"]
    transfers = [
        ["-H", "content-type: application/x-www-form-urlencoded", "-H", "accept: application/json",
         "--data-binary", "@" + files["form"], TOKEN_URL],
        ["--http2", "-H", "content-type: application/grpc", "-H", "te: trailers",
         "-H", "authorization: Bearer " + token, "--data-binary", "@" + files["policy"], CP_URL + "GetPolicy"],
        ["--http2", "-H", "content-type: application/grpc", "-H", "te: trailers",
         "-H", "authorization: Bearer " + token, "--data-binary", "@" + files["credentials"],
         CP_URL + "GetCredentials"],
    ]
    argv = ["/usr/bin/curl", "-q"]
    for i, transfer in enumerate(transfers):
        if i:
            argv.append("--next")
        argv += ["-sS", "--fail", "--cacert", ca, "--capath", capath, "-w", WRITE_OUT,
                 "-o", outputs[i] if outputs else "/dev/null"]
        if headers:
            argv += ["-D", headers[i]]
        argv += transfer
    return argv


def expect_report(out):
    lines = out.splitlines()
    if lines != CURL_REPORT:
        return f"per transfer (status, HTTP version, new connections) {lines}, not {CURL_REPORT}"
    return None


def verify_curl(launcher, tenant, env, files, token, capath, sent):
    """One run with the replies kept: every reply real, the gRPC ones with grpc-status 0."""
    directory = os.path.dirname(files["ca"])
    outputs = [os.path.join(directory, f"reply{i}") for i in range(3)]
    headers = [os.path.join(directory, f"headers{i}") for i in range(3)]
    check = Command(CURL, curl_argv(files, token, capath, outputs, headers), expect_report, 1,
                    ["GetPolicy", "GetCredentials"])
    run_checked(launcher, check, tenant, env)
    with open(outputs[0]) as f:
        if not json.load(f).get("access_token"):
            raise BenchError("curl: the token reply has no access token")
    for path in headers[1:]:
        with open(path, errors="replace") as f:
            lines = [line.strip().lower() for line in f]  # headers, a blank line, then the trailers
        if "grpc-status: 0" not in lines or "content-type: application/grpc" not in lines:
            raise BenchError(f"curl: {os.path.basename(path)} has no grpc-status 0 or no gRPC content-type: {lines}")
    policy, credentials = grpc_message(outputs[1]), grpc_message(outputs[2])
    if json.loads(policy.get("1", "null")) != demo.DIRECTIVE:
        raise BenchError(f"curl: GetPolicy answered {policy}")
    table = {c["name"]: c["value"] for c in json.loads(credentials.get("1", "{}")).get("credentials", [])}
    if table != demo.CREDENTIALS:
        raise BenchError(f"curl: GetCredentials answered {credentials}")
    got = [(r["fields"], dict(r["metadata"]).get("authorization")) for r in tenant.cp_requests()[-2:]]
    if got != [(sent[1], "Bearer " + token), (sent[2], "Bearer " + token)]:
        raise BenchError("curl: the control plane did not get what korvel sends")


def verify_floor_fails(handshakes, tenant, env):
    """The floor must refuse a CA that did not sign the peer, an address the certificate does not hold and
    a peer that does not select the ALPN asked for."""
    cases = (("an unrelated trust anchor", [os.path.join(tenant.dir, "cp-cert.pem"), IDP_HOST]),
             ("an address not in the certificate", [os.path.join(tenant.dir, "ca.pem"), "127.0.0.2:8443"]),
             ("ALPN h2 the peer does not select", [os.path.join(tenant.dir, "ca.pem"), IDP_HOST + "/h2"]))
    for what, args in cases:
        p = subprocess.run([handshakes] + args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        if p.returncode == 0 or b"handshakes:" not in p.stderr:
            raise BenchError(f"the floor accepted {what} (exit {p.returncode})")


def quartiles(values):
    """(lower quartile, median, upper quartile)."""
    if len(values) == 1:
        return values[0], values[0], values[0]
    return tuple(statistics.quantiles(values, n=4, method="inclusive"))


def round_ratios(command, reference, field):
    """The command's figure over the reference's, round by round; None if the reference has a zero."""
    pairs = [(mine[field], theirs[field]) for mine, theirs in zip(command.samples, reference.samples)]
    return [a / b for a, b in pairs] if all(b for _, b in pairs) else None


def spread(values):
    if values is None:
        return "-"
    low, middle, high = quartiles(values)
    return f"{middle:.2f} ({low:.2f}-{high:.2f})"


def report(commands, runs, cores, load):
    """The table, ready to paste (its first heading cell says what it was measured under), and the targets."""
    by_name = {c.name: c for c in commands}
    references = [(name, label) for name, label in ((CURL, "vs curl"), (FLOOR, "vs floor"),
                                                    (FLOOR_STATIC, "vs static floor")) if name in by_name]
    counted = any(c.syscalls is not None for c in commands)

    def median(command, field):
        return statistics.median(sample[field] for sample in command.samples)

    heading = ([f"medians of {runs} rounds, {cores} cores, load {load}", "wall", "user+sys CPU", "peak RSS",
                "context switches: voluntary + involuntary", "minor page faults"]
               + (["system calls"] if counted else []) + [f"{label}: wall / CPU / RSS" for _, label in references])
    print()
    print("| " + " | ".join(heading) + " |")
    print("|" + "---|" * len(heading))
    for c in commands:
        cells = [c.name, f"{median(c, WALL) * 1000:.1f} ms", f"{median(c, CPU) * 1000:.1f} ms",
                 f"{median(c, RSS):.1f} MiB", f"{median(c, VOLUNTARY):g} + {median(c, INVOLUNTARY):g}",
                 f"{median(c, FAULTS):g}"]
        if counted:
            cells.append("-" if c.syscalls is None else str(c.syscalls))
        for name, _ in references:
            cells.append("—" if c.name == name else
                         " / ".join(spread(round_ratios(c, by_name[name], field)) for field in (WALL, CPU, RSS)))
        print("| " + " | ".join(cells) + " |")
    print()
    korvel, curl, floor = by_name[KORVEL], by_name[CURL], by_name[FLOOR]
    targets = [
        ("korvel CPU vs curl's", round_ratios(korvel, curl, CPU), 0.7, "x"),
        ("korvel peak RSS vs curl's", round_ratios(korvel, curl, RSS), 0.75, "x"),
        ("korvel CPU vs the floor's", round_ratios(korvel, floor, CPU), 1.5, "x"),
    ]
    if FLOOR_STATIC in by_name:
        targets.append(("korvel CPU vs the static floor's", round_ratios(korvel, by_name[FLOOR_STATIC], CPU), 1.25,
                        "x"))
    targets.append(("korvel --version CPU", [s[CPU] * 1000 for s in by_name[VERSION].samples], 3.0, " ms"))
    for what, values, limit, unit in targets:
        if values is None:
            print(f"- {what}: not measurable (a zero figure)")
            continue
        low, middle, high = quartiles(values)
        verdict = "met" if middle <= limit else "NOT met"
        print(f"- {what}: {middle:.2f}{unit} ({low:.2f}-{high:.2f}) (target at most {limit:g}{unit}): {verdict}")


def strace_problem(strace, env):
    """Why strace cannot count a run here, or None."""
    if not strace:
        return "strace is not installed (Debian's strace package)"
    p = subprocess.run([strace, "-f", "-c", "-o", os.devnull, "--", "/bin/true"], env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
    if p.returncode != 0:
        said = " ".join(p.stdout.decode(errors="replace").split())
        return f"{strace} cannot trace here (exit {p.returncode}{': ' + said if said else ''})"
    return None


def count_syscalls(launcher, strace, commands, tenant, env, directory):
    """One untimed run of each command under strace -f -c, held to the same checks as the rounds."""
    summary = os.path.join(directory, "syscalls")
    for command in commands:
        run_checked(launcher, command, tenant, env, [strace, "-f", "-c", "-o", summary, "--"])
        with open(summary) as f:
            totals = [line.split() for line in f if line.split()[-1:] == ["total"]]
        if not totals or not totals[-1][3].isdigit():
            raise BenchError(f"strace left no total for {command.name} in {summary}")
        command.syscalls = int(totals[-1][3])


def bench(binary, runs):
    with tempfile.TemporaryDirectory(prefix="korvel-bench-") as directory:
        try:
            programs = compile_programs(directory)
        except BenchError as e:
            say(f"FAILED: {e}")
            return 1
        launcher = programs["launch"]
        tenant = demo.start(directory)
        try:
            ca = os.path.join(tenant.dir, "ca.pem")
            env = {"PATH": "/usr/bin:/bin", "SSL_CERT_FILE": ca}
            capath = os.path.join(directory, "no-roots")
            os.mkdir(capath)
            korvel = Command(KORVEL, demo.korvel_args(binary),
                             lambda out: None if out == demo.EXPECTED else f"printed {out!r}", 1,
                             ["GetPolicy", "GetCredentials"])
            form, policy, credentials = capture(launcher, korvel, tenant, env)
            files = {"ca": ca}
            for name, data in (("form", form.encode()), ("policy", grpc_frame(policy)),
                               ("credentials", grpc_frame(credentials))):
                files[name] = os.path.join(directory, name)
                with open(files[name], "wb") as f:
                    f.write(data)
            # The token the identity provider issues for this form: curl cannot carry it from the first
            # reply to the next request, so it is fetched once here and sent by every curl run.
            p = subprocess.run(["/usr/bin/curl", "-q", "-sS", "--fail", "--cacert", ca, "--capath", capath,
                                "-H", "content-type: application/x-www-form-urlencoded",
                                "--data-binary", "@" + files["form"], TOKEN_URL],
                               env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
            if p.returncode != 0:
                raise BenchError(f"the token request failed ({p.returncode}): {p.stderr.decode(errors='replace')}")
            token = json.loads(p.stdout)["access_token"]
            verify_curl(launcher, tenant, env, files, token, capath, (form, policy, credentials))
            verify_floor_fails(programs["handshakes"], tenant, env)

            commands = [korvel,
                        Command(CURL, curl_argv(files, token, capath), expect_report, 1,
                                ["GetPolicy", "GetCredentials"]),
                        Command(FLOOR, [programs["handshakes"], ca, IDP_HOST, CP_HOST + "/h2"], lambda out: None)]
            if "handshakes-static" in programs:
                commands.append(Command(FLOOR_STATIC, [programs["handshakes-static"], ca, IDP_HOST, CP_HOST + "/h2"],
                                        lambda out: None))
            commands.append(Command(VERSION, [binary, "--version"],
                                    lambda out: None if out.strip() else "printed nothing"))
            baseline = os.environ.get("KORVEL_BENCH_BASELINE")
            if baseline:
                commands.append(Command(KORVEL + ", baseline build", demo.korvel_args(baseline), korvel.check, 1,
                                        ["GetPolicy", "GetCredentials"]))
                commands.append(Command(VERSION + ", baseline build", [baseline, "--version"],
                                        lambda out: None if out.strip() else "printed nothing"))
            strace = shutil.which("strace", path=env["PATH"])
            problem = strace_problem(strace, env)
            if problem:
                say(f"{problem}: no system-call column")
            else:
                say("system calls of one run of each, under strace -f -c (untimed)")
                count_syscalls(launcher, strace, commands, tenant, env, directory)
            cores, before = os.cpu_count(), os.getloadavg()[0]
            say(f"{len(commands)} commands, checked, then {runs} interleaved rounds; load average {before:.2f}")
            for round_number in range(runs + 1):  # round 0 warms the caches and is not counted
                for command in commands:
                    figures = run_checked(launcher, command, tenant, env)
                    if round_number:
                        command.samples.append(figures)
            after = os.getloadavg()[0]
            say(f"rounds done; load average {after:.2f}")
            report(commands, runs, cores, f"{before:.1f} before, {after:.1f} after")
            return 0
        except BenchError as e:
            say(f"FAILED: {e}")
            return 1
        finally:
            tenant.close()


def main():
    if len(sys.argv) != 3 or not sys.argv[2].isdigit() or int(sys.argv[2]) < 1:
        print("usage: bench.py KORVEL RUNS", file=sys.stderr)
        return 2
    return bench(sys.argv[1], int(sys.argv[2]))


if __name__ == "__main__":
    sys.exit(main())
