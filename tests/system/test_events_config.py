"""The daemon's configuration file (/etc/readerd/readerd.conf) in the real
readerd: each mistake is one line of the log with the file, the line and
the key, right after the first line, and cards are checked and shown as
without the file."""

from systemtest import SandboxTest, device_frame

CARD4 = "4D3C2B1A"
CONF = "/etc/readerd/readerd.conf"


class ConfigMistakes(SandboxTest):
    sandbox_options = {"start_daemon": False, "scenario": "grant Color:001"}

    def test_each_mistake_is_one_line_and_cards_go_on(self):
        self.sb.run_device(["mkdir", "-p", "/etc/readerd"])
        self.sb.write_etc("readerd/readerd.conf",
                          b"[events]\nmax_events = lots\n"
                          b"[mqtt]\nhost = broker.test\nhots = x\n"
                          b"what is this\n")
        self.sb.start_readerd()
        # The lines come before the threads start, so before the daemon is ready.
        self.assertEqual(self.log_after_start()[:3], [
            CONF + ":2: [events] max_events: not a whole number; events not kept on the device",
            CONF + ":5: [mqtt] hots: unknown key; no export to the broker",
            CONF + ":6: [mqtt]: not a [section], key = value or comment line; "
                   "no export to the broker",
        ])
        i, frames = self.card_reply_then(CARD4)
        following = [f for f in frames[i + 1:] if f.direction == "rx"]
        self.assertEqual(following[0].data, device_frame(1, 0, 1))
        self.assertIsNotNone(self.sb.wait_stdout("Color: Color:001", 5))

    def test_a_sound_file_adds_no_line(self):
        self.sb.run_device(["mkdir", "-p", "/etc/readerd"])
        self.sb.write_etc("readerd/readerd.conf", b"[events]\nmax_events = 500\n")
        self.sb.start_readerd()
        self.card_reply_then(CARD4)
        got = self.sb.wait_stdout("Color: Color:001", 5)
        self.assertIsNotNone(got)
        self.assertEqual(self.log_after_start()[:5], [
            "devID:7, Passnumber:" + CARD4, "", "GrantAccess successful", "OpenRelay: true",
            "Color: Color:001"])
