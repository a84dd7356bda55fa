'''systemd-resolved's link methods, recorded; parameters: "log" (path), "fail" (method name to
error message).'''

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import recorder  # noqa: E402  pylint: disable=wrong-import-position

BUS_NAME = 'org.freedesktop.resolve1'
MAIN_OBJ = '/org/freedesktop/resolve1'
MAIN_IFACE = 'org.freedesktop.resolve1.Manager'
SYSTEM_BUS = True


def load(mock, parameters):
    log = parameters['log']
    fail = parameters.get('fail', {})
    for name, sig in [('SetLinkDNS', 'ia(iay)'), ('SetLinkDNSEx', 'ia(iayqs)'),
                      ('SetLinkDomains', 'ia(sb)'), ('SetLinkDefaultRoute', 'ib'),
                      ('FlushCaches', ''), ('RevertLink', 'i')]:
        mock.AddMethod(MAIN_IFACE, name, sig, '', recorder(log, fail, name))
