"""Events over management in the real readerd: every command that drives an
output or stores a setting is a management event with the peer's address
(and a settings_changed event once stored); CMD_GetEvents pages the store
oldest first; CMD_GetStatus gives the version and the health record; and
readerctl shows both."""

import json

from sandbox import DEVICE_IP, PEER_IP
from systemtest import SandboxTest

CARD4 = "4D3C2B1A"


class ManagementEvents(SandboxTest):
    sandbox_options = {"state_dir": True, "scenario": "grant Color:001"}

    def request(self, command, data=None):
        body = {"Command": command}
        if data is not None:
            body["Data"] = data
        return json.loads(self.management(json.dumps(body), where="peer").decode())

    def events(self, after=0, max_=100):
        reply = self.request("CMD_GetEvents", {"After": after, "Max": max_})
        self.assertEqual(reply["response"], 1)
        return reply["Data"]

    def test_commands_are_audited_and_events_paged_oldest_first(self):
        self.assertEqual(self.request("CMD_CtrRelay")["response"], 1)
        self.assertEqual(self.request("CMD_SetUrlAddr", "https://access.test/ws/AccessGate")
                         ["response"], 1)
        self.request("CMD_GetUrlAddr")  # a read: no event
        self.card_reply_then(CARD4)
        got = self.wait_until(lambda: [e for e in self.events() if e["kind"] == "granted"],
                              10, "the granted event")
        every = self.events()
        kinds = [(e["kind"], e.get("command"), e.get("peer"), e.get("setting"), e.get("server"))
                 for e in every]
        self.assertEqual(kinds[:5], [
            ("started", None, None, None, None),
            ("management", "CMD_CtrRelay", PEER_IP, None, None),
            ("management", "CMD_SetUrlAddr", PEER_IP, None, None),
            ("settings_changed", None, None, "serverUrl", "tcp"),
            ("granted", None, None, None, None)])
        self.assertEqual((got[0]["card"], got[0]["light"], got[0]["relay"], got[0]["device"]),
                         (CARD4, 1, 1, 7))
        self.assertRegex(got[0]["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        # Pages: after a seq, at most Max.
        self.assertEqual([e["seq"] for e in self.events(after=2, max_=2)], [3, 4])

        status = self.request("CMD_GetStatus")["Data"]
        self.assertTrue(status["EventsKept"])
        self.assertEqual(status["LastSeq"], every[-1]["seq"])
        self.assertEqual(status["EventsWaiting"], every[-1]["seq"])
        self.assertEqual((status["EventsDropped"], status["QueuedCards"]), (0, 0))
        self.assertTrue(status["ServiceAnswering"])
        self.assertNotEqual(status["LastAnsweredCheck"], "")

        shown = self.sb.readerctl(["events", "--host", DEVICE_IP, "--after", "4"])
        self.assertIn("kind=granted", shown.stdout)
        shown = self.sb.readerctl(["status", "--host", DEVICE_IP])
        self.assertIn("EventsKept: yes", shown.stdout)


class WithoutTheStore(SandboxTest):
    sandbox_options = {"scenario": "grant Color:001"}

    def test_status_says_no_events_kept_and_get_events_replies_zero(self):
        status = json.loads(self.management('{"Command":"CMD_GetStatus"}').decode())
        self.assertEqual(status["response"], 1)
        self.assertFalse(status["Data"]["EventsKept"])
        self.assertEqual(status["Data"]["LastSeq"], -1)
        reply = json.loads(self.management('{"Command":"CMD_GetEvents","Data":{"After":0}}')
                           .decode())
        self.assertEqual(reply, {"response": 0})
