"""The korvel binary run as a user would: help, version, usage errors, environment fallbacks, exit statuses."""
import os
import shutil
import subprocess

import pytest

BIN = os.environ.get("KORVEL_BIN", "")
FOOTER = "For more information, try '--help'.\n"
GET_USAGE = ("Usage: korvel credentials get [OPTIONS] --client-id <KORVEL_CLIENT_ID> "
             "--server-workload-host <HOST> --server-workload-port <PORT>")
GOOD_ID = "korvel:s:t:identity:gitlab_idtoken:u"
# A GitLab client ID without --id-token stops before anything is sent.
NO_TOKEN = ("Could not automatically obtain OIDC token: please provide the GitLab OIDC token via the --id-token "
            "argument.\n")
REQUIRED = ["--client-id", GOOD_ID, "--server-workload-host", "db.internal", "--server-workload-port", "5432"]

pytestmark = pytest.mark.skipif(not BIN, reason="KORVEL_BIN is not set")


def run(args, env=None, offline=False, stdout=subprocess.PIPE):
    """Runs the binary with a clean environment. Runs that get past parsing have no network at all."""
    cmd = [BIN] + list(args)
    if offline:
        assert os.geteuid() == 0 and shutil.which("unshare"), "offline runs need root and unshare"
        cmd = ["unshare", "--net", "--"] + cmd
    base = {"PATH": "/usr/bin:/bin"}
    base.update(env or {})
    p = subprocess.run(cmd, env=base, stdout=stdout, stderr=subprocess.PIPE, timeout=30)
    out = p.stdout.decode("utf-8", "replace") if p.stdout is not None else None
    return p.returncode, out, p.stderr.decode("utf-8", "replace")


def test_version_on_stdout():
    for args in (["--version"], ["-V"], ["credentials", "--version"], ["credentials", "get", "-V"]):
        assert run(args) == (0, "Korvel Agent CLI 1.31.4670\n", ""), args


def test_help_on_stdout():
    rc, out, err = run(["--help"])
    assert (rc, err) == (0, "")
    assert out.startswith("Usage: korvel [OPTIONS] <COMMAND>\n")
    assert "  credentials" in out and "--log-level <LEVEL>" in out
    assert run(["help"]) == (0, out, "")
    assert run(["-h"]) == (0, out, "")
    rc, get_help, _ = run(["credentials", "get", "--help"])
    assert rc == 0
    assert get_help.startswith("Get credentials from Korvel for authenticating to Server Workloads\n\n" + GET_USAGE)
    for text in ("--client-id <KORVEL_CLIENT_ID>", "--id-token <TOKEN>", "--resource-set-id <ID>",
                 "--server-workload-host <HOST>", "--server-workload-port <PORT>", "--credential-names <NAMES>",
                 "--output-format <FORMAT>", "--deployment-model <MODEL>", "--log-level <LEVEL>",
                 "Exported POSIX-compatible env vars, e.g. `export KEY=val`",
                 "Raw, POSIX-compatible env vars, e.g. `KEY=val`", "[default: powershell-env]", "[default: TOKEN]"):
        assert text in get_help, text
    assert run(["help", "credentials", "get"]) == (0, get_help, "")
    assert run(["credentials", "help", "get"]) == (0, get_help, "")
    # Hidden options appear in no help.
    for args in (["--help"], ["credentials", "--help"], ["credentials", "get", "--help"]):
        text = run(args)[1]
        for hidden in ("--stack-domain", "--ecs-container-metadata-uri", "--aws-region", "--aws-default-region",
                       "--aws-container-credentials-full-url", "--aws-container-credentials-relative-url"):
            assert hidden not in text, (args, hidden)


def test_no_arguments_and_credentials_alone_print_help_on_stderr():
    rc, out, err = run([])
    assert (rc, out) == (2, "")
    assert err == run(["--help"])[1]
    rc, out, err = run(["credentials"])
    assert (rc, out) == (2, "")
    assert err == run(["credentials", "--help"])[1]
    assert err.startswith("Usage: korvel credentials [OPTIONS] <COMMAND>\n")


def usage_error(args, env=None):
    rc, out, err = run(args, env)
    assert (rc, out) == (2, ""), (args, err)
    assert err.startswith("error: ") and err.endswith("\n\n" + FOOTER), err
    return err


@pytest.mark.parametrize("args,first,usage", [
    (["credentials", "get"], "error: the following required arguments were not provided:\n"
     "  --client-id <KORVEL_CLIENT_ID>\n  --server-workload-host <HOST>\n  --server-workload-port <PORT>\n", GET_USAGE),
    (["credentials", "get", "--client-id", "x"], "error: the following required arguments were not provided:\n"
     "  --server-workload-host <HOST>\n  --server-workload-port <PORT>\n", GET_USAGE),
    (["--log-level", "info"], "error: 'korvel' requires a subcommand but one was not provided\n"
     "  [subcommands: credentials, help]\n", "Usage: korvel [OPTIONS] <COMMAND>"),
    (["credentials", "--log-level", "info"], "error: 'korvel credentials' requires a subcommand but one was not "
     "provided\n  [subcommands: get, help]\n", "Usage: korvel credentials [OPTIONS] <COMMAND>"),
    (["bogus"], "error: unrecognized subcommand 'bogus'\n", "Usage: korvel [OPTIONS] <COMMAND>"),
    (["credential"], "error: unrecognized subcommand 'credential'\n\n  tip: a similar subcommand exists: "
     "'credentials'\n", "Usage: korvel [OPTIONS] <COMMAND>"),
    (["credentials", "put"], "error: unrecognized subcommand 'put'\n", "Usage: korvel credentials [OPTIONS] <COMMAND>"),
    (["credentials", "get", "--bogus"], "error: unexpected argument '--bogus' found\n", GET_USAGE),
    (["credentials", "get", "--client_id", "x"], "error: unexpected argument '--client_id' found\n\n"
     "  tip: a similar argument exists: '--client-id'\n", GET_USAGE),
    (["credentials", "get", "extra"], "error: unexpected argument 'extra' found\n", GET_USAGE),
    (["credentials", "get", "-x"], "error: unexpected argument '-x' found\n", GET_USAGE),
    (["credentials", "get", "--output-format", "SH-ENV"], "error: invalid value 'SH-ENV' for '--output-format "
     "<FORMAT>'\n  [possible values: sh-export, sh-env, powershell-env]\n", GET_USAGE),
    (["credentials", "get", "--output-format", "sh_env"], "error: invalid value 'sh_env' for '--output-format "
     "<FORMAT>'\n  [possible values: sh-export, sh-env, powershell-env]\n\n  tip: a similar value exists: "
     "'sh-env'\n", GET_USAGE),
    (["credentials", "get", "--deployment-model", "VM"], "error: invalid value 'VM' for '--deployment-model "
     "<MODEL>'\n  [possible values: vm, kubernetes, ecs_fargate, lambda_container, virtual_appliance]\n", GET_USAGE),
    (["credentials", "get", "--log-level", "information"], "error: invalid value 'information' for '--log-level "
     "<LEVEL>'\n  [possible values: off, trace, debug, info, warn, error]\n\n  tip: a similar value exists: 'info'\n",
     GET_USAGE),
    (["credentials", "get", "--server-workload-port", "0"], "error: invalid value '0' for "
     "'--server-workload-port <PORT>': number would be zero for non-zero type\n", GET_USAGE),
    (["credentials", "get", "--server-workload-port", "65536"], "error: invalid value '65536' for "
     "'--server-workload-port <PORT>': number too large to fit in target type\n", GET_USAGE),
    (["credentials", "get", "--server-workload-port=-1"], "error: invalid value '-1' for "
     "'--server-workload-port <PORT>': invalid digit found in string\n", GET_USAGE),
    (["credentials", "get", "--server-workload-port="], "error: invalid value '' for "
     "'--server-workload-port <PORT>': cannot parse integer from empty string\n", GET_USAGE),
    (["credentials", "get", "--server-workload-port", "80a"], "error: invalid value '80a' for "
     "'--server-workload-port <PORT>': invalid digit found in string\n", GET_USAGE),
    (["credentials", "get", "--client-id"], "error: a value is required for '--client-id <KORVEL_CLIENT_ID>' "
     "but none was supplied\n", GET_USAGE),
    (["credentials", "get", "--client-id", "--id-token", "t"], "error: a value is required for "
     "'--client-id <KORVEL_CLIENT_ID>' but none was supplied\n", GET_USAGE),
    (["credentials", "get", "--client-id", "a", "--client-id", "b"], "error: the argument '--client-id "
     "<KORVEL_CLIENT_ID>' cannot be used multiple times\n", GET_USAGE),
    (["credentials", "get", "--output-format", "sh-env", "--output-format=sh-env"], "error: the argument "
     "'--output-format <FORMAT>' cannot be used multiple times\n", GET_USAGE),
    (["credentials", "get", "--log-level", "info", "--log-level", "info"], "error: the argument "
     "'--log-level <LEVEL>' cannot be used multiple times\n", GET_USAGE),
])
def test_usage_errors(args, first, usage):
    err = usage_error(args)
    assert err == first + "\n" + usage + "\n\n" + FOOTER


def test_invalid_utf8_in_arguments():
    for args in ([b"credentials", b"get", b"--client-id", b"korvel\xff"] + [a.encode() for a in REQUIRED[2:]],
                 [b"credentials", b"get", b"--server-workload-host", b"\xc3("] ):
        err = usage_error(args)
        assert err.startswith("error: invalid UTF-8 was detected in one or more arguments\n\n" + GET_USAGE), err
    err = usage_error([b"credentials", b"get", b"--log-level", b"de\xffbug"])
    assert err.startswith("error: invalid value 'de\ufffdbug' for '--log-level <LEVEL>'\n"), err


def test_invalid_environment_values_are_usage_errors():
    # A variable that is set but empty counts as given.
    err = usage_error(["credentials", "get"] + REQUIRED, {"KORVEL_LOG_LEVEL": ""})
    assert err.startswith("error: invalid value '' for '--log-level <LEVEL>'\n"), err
    err = usage_error(["credentials", "get"] + REQUIRED, {"KORVEL_LOG_LEVEL": "verbose"})
    assert err.startswith("error: invalid value 'verbose' for '--log-level <LEVEL>'\n"), err


def test_client_id_errors_end_with_status_1():
    fmt = ("Failed to parse client ID: This should be in the following format:\n"
           "korvel:<stack>:<tenant>:identity:<id type>:<uuid>\n"
           "Make sure to use the Edge SDK Client ID from the Trust Provider in your Korvel Tenant and not a Client "
           "Workload ID.\n")
    rest = REQUIRED[2:]
    cases = [
        (["--client-id", "korvel:s:t:identity:gcp_idtoken:u:"], fmt),
        (["--client-id", "Korvel:s:t:identity:gcp_idtoken:u"],
         "Failed to parse client ID: Expected 'korvel' client ID prefix. Observed 'Korvel'.\n"),
        (["--client-id", "korvel:s:t:identity:GCP_IDTOKEN:u"],
         "Failed to parse client ID: Unrecognized client identity type: GCP_IDTOKEN\n"),
    ]
    for args, want in cases:
        assert run(["credentials", "get"] + args + rest, offline=True) == (1, "", want), args
    # From the environment, also when set but empty.
    assert run(["credentials", "get"] + rest, {"KORVEL_CLIENT_ID": ""}, offline=True) == (1, "", fmt)
    assert run(["credentials", "get"] + rest, {"KORVEL_CLIENT_ID": "x:y"}, offline=True) == (1, "", fmt)


def test_valid_command_lines_get_past_parsing():
    ok = (1, "", NO_TOKEN)
    variants = [
        REQUIRED,
        REQUIRED + ["--log-level", "DEBUG"],
        REQUIRED + ["--log-level=Info"],
        REQUIRED + ["--credential-names", "A,B", "--credential-names", "C", "--output-format", "sh-env"],
        REQUIRED + ["--output-format=sh-export", "--deployment-model", "ecs_fargate"],
        REQUIRED + ["--stack-domain", "korvel.test:8443"],
        REQUIRED[:-1] + ["+443"],
        REQUIRED + ["--resource-set-id", ""],
    ]
    for args in variants:
        assert run(["credentials", "get"] + args, offline=True) == ok, args
    # A global option before the subcommands and after them.
    assert run(["--log-level", "trace", "credentials", "get"] + REQUIRED, offline=True) == ok
    assert run(["credentials", "--log-level", "off", "get"] + REQUIRED, offline=True) == ok
    # The AWS environment options belong to the top level, before the subcommands.
    aws = ["--aws-region", "eu-west-1", "--aws-default-region", "eu-west-2", "--aws-container-credentials-full-url",
           "http://127.0.0.1/x", "--aws-container-credentials-relative-url", "/v2/x", "--ecs-container-metadata-uri",
           "http://127.0.0.1/y"]
    assert run(aws + ["credentials", "get"] + REQUIRED, offline=True) == ok
    err = usage_error(["credentials", "get"] + REQUIRED + ["--aws-region", "x"])
    assert err.startswith("error: unexpected argument '--aws-region' found\n"), err
    # Fallbacks from the environment; the level ignores case there too.
    env = {"KORVEL_CLIENT_ID": GOOD_ID, "KORVEL_LOG_LEVEL": "Info", "KORVEL_RESOURCE_SET_ID": "rs",
           "KORVEL_STACK_DOMAIN": "korvel.test", "AWS_REGION": "us-east-1"}
    assert run(["credentials", "get"] + REQUIRED[2:], env, offline=True) == ok
    # With both, the command line wins: a bad variable is never read.
    assert run(["credentials", "get"] + REQUIRED, {"KORVEL_CLIENT_ID": "bad"}, offline=True) == ok


def test_closed_stdout_gives_a_write_error_and_status_1():
    r, w = os.pipe()
    os.close(r)
    try:
        p = subprocess.run([BIN, "--version"], stdout=w, stderr=subprocess.PIPE, env={}, timeout=30)
    finally:
        os.close(w)
    assert p.returncode == 1, p.returncode
    assert p.stderr.decode() == "Broken pipe (os error 32)\n"
