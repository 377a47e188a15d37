#!/usr/bin/python
# -*- coding: utf-8 -*-

DOCUMENTATION = r'''
module: connections
short_description: List or kill the connections through a firewall's gateway
description:
  - Lists the connections passing through the gateway that match the filters; with C(state=absent), kills them.
  - All the filters given must match; without filters every connection matches.
version_added: 1.0.0
author: qmapi developers
extends_documentation_fragment:
  - qmapi.firewall.connection
attributes:
  check_mode:
    support: full
    description: Lists what would be killed without killing it.
  diff_mode:
    support: none
options:
  address:
    description:
      - The address at either end of the connection (source or destination), without the port.
    type: str
  connection_port:
    description:
      - The port at either end of the connection. (The option C(port) is the firewall's management port,
        as in every module of the collection.)
    type: int
  type:
    description:
      - The connection's service, such as C(telnet) or C(http).
    type: str
  state:
    description:
      - C(present) only lists; C(absent) kills the matching connections.
    type: str
    choices: [present, absent]
    default: present
'''

EXAMPLES = r'''
- name: Every connection from 10.0.0.7
  qmapi.firewall.connections:
    address: 10.0.0.7
  register: found

- name: Kill the telnet connections of 10.0.0.7
  qmapi.firewall.connections:
    address: 10.0.0.7
    type: telnet
    state: absent

- name: Everything to or from port 443
  qmapi.firewall.connections:
    connection_port: 443
'''

RETURN = r'''
connections:
  description: The matching connections (before any was killed).
  returned: success
  type: list
  elements: dict
  sample: [{id: 3, type: ftp, source: '10.0.0.3:1026', destination: '192.168.1.2:22', start_time: 1797147326,
            duration: 61}]
killed:
  description: The ids of the connections killed (that would be killed in check mode).
  returned: success
  type: list
  elements: int
  sample: [3]
gateway_up:
  description: Whether the gateway runs; a gateway that is down has no connections.
  returned: success
  type: bool
  sample: true
'''

from ansible_collections.qmapi.firewall.plugins.module_utils.firewall import connected, new_module


def split(end):
    """'10.0.0.3:1026' as ('10.0.0.3', '1026'), '[2001:db8::7]:1026' as
    ('2001:db8::7', '1026')."""
    host, sep, port = end.rpartition(':')
    if not sep or not port.isdigit():
        return (end.strip('[]'), '')
    return (host.strip('[]'), port)


def matches(conn, p):
    ends = [split(conn.source), split(conn.destination)]
    if p['address'] is not None and p['address'] not in [a for a, _ in ends]:
        return False
    if p['connection_port'] is not None and str(p['connection_port']) not in [port for _, port in ends]:
        return False
    if p['type'] is not None and conn.service.lower() != p['type'].lower():
        return False
    return True


def main():
    module = new_module(dict(address=dict(type='str'), connection_port=dict(type='int'), type=dict(type='str'),
                             state=dict(type='str', default='present', choices=['present', 'absent'])))
    p = module.params
    with connected(module) as fw:
        up = fw.gateway.is_up()
        found = [c for c in fw.gateway.connections() if matches(c, p)] if up else []
        killed = [c.id for c in found] if p['state'] == 'absent' else []
        if killed and not module.check_mode:
            for conn in found:
                fw.gateway.kill(conn)
    listing = [dict(id=c.id, type=c.service, source=c.source, destination=c.destination,
                    start_time=c.start_time, duration=c.duration) for c in found]
    module.exit_json(changed=bool(killed), connections=listing, killed=killed, gateway_up=up)


if __name__ == '__main__':
    main()
