"""The log on the journal's stream: each line begins with the priority the
journal gives it ("<N>", as syslog numbers them), which the journal takes
and removes. The daemon is started as the service manager starts it, with
standard output and standard error on one stream that JOURNAL_STREAM
names (device:inode); everywhere else its lines stay as they are."""

import re

from systemtest import SandboxTest

CARD = "0A1B2C3D"

# As the service manager connects a unit: both streams to the journal, and
# their common stream named. $$ is the shell, whose standard output is the
# stream the daemon inherits.
AS_UNDER_THE_JOURNAL = [
    "sh", "-c",
    'exec 2>&1; JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1) exec "$0" "$@"',
]


class JournalPriorities(SandboxTest):
    sandbox_options = {"start_daemon": False, "scenario": "fault11"}

    def test_failed_check_is_an_error_and_the_queued_card_a_warning(self):
        self.sb.start_readerd(wrapper=AS_UNDER_THE_JOURNAL)
        self.card_reply_then(CARD)
        queued = "<4>Card %s queued: it is checked again later" % CARD
        self.sb.wait_stdout(lambda lines: queued in lines, timeout=10)
        lines = self.sb.stdout()
        self.assertRegex(lines[0], r"^<6>readerd \d+\.\d+\.\d+ starting$")
        self.assertIn("<6>devID:7, Passnumber:%s" % CARD, lines)
        # The runtime's fault report, every line of it an error.
        start = lines.index("<6>devID:7, Passnumber:%s" % CARD)
        report = lines[start + 2:lines.index(queued)]
        self.assertTrue(report, lines)
        for line in report:
            self.assertTrue(line.startswith("<3>"), report)
        self.assertTrue(any(re.match(r"^<3>SOAP 1\.1 fault", l) for l in report), report)
        # Nothing without a priority.
        for line in lines:
            self.assertRegex(line, r"^<[3-6]>", lines)
