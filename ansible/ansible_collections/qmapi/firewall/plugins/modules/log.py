#!/usr/bin/python
# -*- coding: utf-8 -*-

DOCUMENTATION = r'''
module: log
short_description: Read records from a firewall's log
description:
  - Returns the records of the firewall's log that pass the filters, newest first by default.
  - Reads only.
version_added: 1.0.0
author: qmapi developers
extends_documentation_fragment:
  - qmapi.firewall.connection
attributes:
  check_mode:
    support: full
    description: Reads only.
  diff_mode:
    support: none
options:
  types:
    description:
      - Record types to keep, any of them matches.
    type: list
    elements: str
    choices: [information, notice, warning, error, alert, critical, emergency, unknown]
  since:
    description:
      - Keep records from this time on. A time such as C(2026-12-12 08:00) (the controller's time zone),
        C(@EPOCH) seconds, or an age such as C(15m), C(2h), C(1d).
    type: str
  until:
    description:
      - Keep records up to this time, written like C(since).
    type: str
  match:
    description:
      - Texts of which a record must contain one (case ignored).
    type: list
    elements: str
  count:
    description:
      - At most this many records; 0 for all.
    type: int
    default: 20
  newest_first:
    description:
      - Newest records first; false gives the oldest first.
    type: bool
    default: true
  path:
    description:
      - Another log file on the firewall than its current log.
    type: str
'''

EXAMPLES = r'''
- name: The last ten errors of the past hour
  qmapi.firewall.log:
    types: [error, alert, critical, emergency]
    since: 1h
    count: 10
  register: errors

- name: Denied connections today
  qmapi.firewall.log:
    match: [denied]
    since: "{{ '%Y-%m-%d' | strftime }} 00:00"
    count: 0
'''

RETURN = r'''
records:
  description: The matching records.
  returned: success
  type: list
  elements: dict
  contains:
    time:
      description: The record's time, ISO 8601 in UTC.
      type: str
      sample: '2026-12-13T07:36:26+00:00'
    epoch:
      description: The record's time in seconds since 1970.
      type: float
      sample: 1797147386.0
    type:
      description: The record's type.
      type: str
      sample: warning
    system:
      description: The system that wrote it.
      type: str
      sample: fw1
    component:
      description: The component that wrote it.
      type: str
      sample: qmlogd
    pid:
      description: The writer's process id.
      type: int
      sample: 5759
    number:
      description: The message number.
      type: int
      sample: 108
    text:
      description: The record's text.
      type: str
      sample: 'starting new log file: zone +0000, year 2026, file 1'
path:
  description: The log file read.
  returned: success
  type: str
  sample: /fw/log/logfile
'''

import datetime
import re
import time

from ansible_collections.qmapi.firewall.plugins.module_utils.firewall import connected, new_module

AGES = dict(s=1, m=60, h=3600, d=86400)


def parse_time(text):
    """Seconds since 1970 for a time option, or None when it does not parse."""
    text = text.strip()
    if text.startswith('@'):
        try:
            return float(text[1:])
        except ValueError:
            return None
    age = re.match(r'^(\d+)([smhd])$', text)
    if age:
        return time.time() - int(age.group(1)) * AGES[age.group(2)]
    for form in ('%Y-%m-%d %H:%M:%S', '%Y-%m-%d %H:%M', '%Y-%m-%dT%H:%M:%S', '%Y-%m-%d'):
        try:
            return time.mktime(datetime.datetime.strptime(text, form).timetuple())
        except ValueError:
            pass
    return None


def main():
    module = new_module(dict(
        types=dict(type='list', elements='str',
                   choices=['information', 'notice', 'warning', 'error', 'alert', 'critical', 'emergency', 'unknown']),
        since=dict(type='str'), until=dict(type='str'), match=dict(type='list', elements='str'),
        count=dict(type='int', default=20), newest_first=dict(type='bool', default=True), path=dict(type='str')))
    p = module.params
    window = {}
    for name in ('since', 'until'):
        if p[name] is not None:
            window[name] = parse_time(p[name])
            if window[name] is None:
                module.fail_json(msg='%s: cannot read the time %r (use 2026-12-12 08:00, @EPOCH, 15m, 2h or 1d)'
                                     % (name, p[name]))
    if p['count'] < 0:
        module.fail_json(msg='count must be 0 (all) or more')
    records = []
    with connected(module) as fw:
        log = fw.log(p['path'])
        for r in log.records(newest_first=p['newest_first'], types=p['types'], since=window.get('since'),
                             until=window.get('until'), match=p['match']):
            records.append(dict(time=r.time.isoformat(), epoch=r.time.timestamp(), type=r.type.name.lower(),
                                system=r.system, component=r.component, pid=r.pid, number=r.number,
                                text=r.text.rstrip('\r\n')))
            if p['count'] and len(records) >= p['count']:
                break
        path = log.path
    module.exit_json(changed=False, records=records, path=path)


if __name__ == '__main__':
    main()
