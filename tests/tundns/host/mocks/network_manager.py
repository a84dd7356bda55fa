'''NetworkManager's device lookup, DNS mode and applied connection, recorded; parameters:
"log" (path), "fail" (method name to error message), "iface" (the one known device), "mode"
(the DnsManager's Mode; no DnsManager object when absent).'''

import os
import sys

import dbus
import dbusmock.mockobject

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import recorder  # noqa: E402  pylint: disable=wrong-import-position

BUS_NAME = 'org.freedesktop.NetworkManager'
MAIN_OBJ = '/org/freedesktop/NetworkManager'
MAIN_IFACE = 'org.freedesktop.NetworkManager'
SYSTEM_BUS = True

DEVICE = '/org/freedesktop/NetworkManager/Devices/7'
DEVICE_IFACE = 'org.freedesktop.NetworkManager.Device'


def initial_connection():
    return dbus.Dictionary({
        'connection': dbus.Dictionary({
            'id': dbus.String('zelk', variant_level=1),
            'interface-name': dbus.String('zelk', variant_level=1),
            'type': dbus.String('802-3-ethernet', variant_level=1),
        }, signature='sv'),
        'ipv4': dbus.Dictionary({
            'method': dbus.String('manual', variant_level=1),
            'address-data': dbus.Array([dbus.Dictionary({
                'address': dbus.String('100.64.0.5'),
                'prefix': dbus.UInt32(24)}, signature='sv')], signature='a{sv}', variant_level=1),
            'dns': dbus.Array([dbus.UInt32(0x0100000a)], signature='u', variant_level=1),
            'dns-data': dbus.Array(['10.0.0.1'], signature='s', variant_level=1),
            'dns-search': dbus.Array(['corp'], signature='s', variant_level=1),
            'dns-priority': dbus.Int32(50, variant_level=1),
        }, signature='sv'),
    }, signature='sa{sv}')


def load(mock, parameters):
    log = parameters['log']
    fail = parameters.get('fail', {})
    iface = parameters.get('iface', 'zelk')

    def by_iface(_self, name):
        if name != iface:
            raise dbus.exceptions.DBusException(
                'No device found for the requested iface.',
                name='org.freedesktop.NetworkManager.UnknownDevice')
        return dbus.ObjectPath(DEVICE)

    mock.AddMethod(MAIN_IFACE, 'GetDeviceByIpIface', 's', 'o',
                   recorder(log, fail, 'GetDeviceByIpIface', by_iface))

    if 'mode' in parameters:
        mock.AddObject(MAIN_OBJ + '/DnsManager', 'org.freedesktop.NetworkManager.DnsManager',
                       {'Mode': dbus.String(parameters['mode'])}, [])

    mock.AddObject(DEVICE, DEVICE_IFACE, {}, [])
    dev = dbusmock.mockobject.objects[DEVICE]
    dev.applied = initial_connection()
    dev.version = 41

    def applied(self, _flags):
        return (self.applied, dbus.UInt64(self.version))

    def reapply(self, conn, version, _flags):
        if version != 0 and version != self.version:
            raise dbus.exceptions.DBusException(
                'Version id mismatch', name='org.freedesktop.NetworkManager.Device.VersionIdMismatch')
        self.applied = conn
        self.version += 1

    dev.AddMethod(DEVICE_IFACE, 'GetAppliedConnection', 'u', 'a{sa{sv}}t',
                  recorder(log, fail, 'GetAppliedConnection', applied))
    dev.AddMethod(DEVICE_IFACE, 'Reapply', 'a{sa{sv}}tu', '', recorder(log, fail, 'Reapply', reapply))
