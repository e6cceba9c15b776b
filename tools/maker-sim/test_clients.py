"""Self-test of the client registry: the owner entry made of what the servers
know of a client, and the sightings of one sender at several servers."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import clients  # noqa: E402

SOURCE = ("203.0.113.9", 40001)
LOGIN = ("203.0.113.9", 7000)
RELAY = ("198.51.100.20", 7000)


class OwnerTest(unittest.TestCase):
    def test_owner_entries(self):
        cases = [
            # name, NAT type at login (None: never logged in), relay reported, entry
            ("never logged in", None, None, SOURCE + (0,)),
            ("reachable, its login's address", 1, RELAY, LOGIN + (1,)),
            ("behind NAT, its relay", 3, RELAY, RELAY + (3,)),
            ("behind NAT without relay", 2, None, LOGIN + (2,)),
            ("relay given up", 2, ("0.0.0.0", 0), LOGIN + (2,)),
        ]
        for name, nat, relay, want in cases:
            with self.subTest(name):
                known = clients.Clients()
                if nat is not None:
                    known.logged_in(5, LOGIN, nat)
                if relay == ("0.0.0.0", 0):
                    known.report_relay(5, RELAY)
                if relay is not None:
                    known.report_relay(5, relay)
                self.assertEqual(known.owner(5, SOURCE), want)

    def test_the_check_overrides_the_reported_type_and_a_tcp_login_keeps_the_udp_address(self):
        known = clients.Clients()
        known.logged_in(5, LOGIN, 3)
        known.nat_checked(5, 1)
        self.assertEqual(known.owner(5, SOURCE), LOGIN + (1,))
        known.logged_in(5, None, 3)
        self.assertEqual(known.owner(5, SOURCE), LOGIN + (3,))
        self.assertFalse(known.found_unreachable(5))  # not checked since

    def test_sightings_of_a_sender_elsewhere(self):
        known = clients.Clients()
        known.saw("ack", ("203.0.113.9", 40001), 77)
        known.saw("login", ("203.0.113.9", 40002), 77)
        known.saw("relay", ("203.0.113.9", 40003), 500001)
        known.saw("relay", ("203.0.113.8", 40004), 77)  # another home
        self.assertEqual(known.ports_elsewhere("203.0.113.9", {77, 500001}, "login"),
                         {"ack": 40001, "relay": 40003})


if __name__ == "__main__":
    unittest.main()
