'''Helpers of the D-Bus mock templates: every call is appended to a JSON-lines log.'''

import json

import dbus


def plain(v):
    '''A D-Bus value as plain JSON data.'''
    if isinstance(v, dbus.Boolean):
        return bool(v)
    if isinstance(v, (dbus.Dictionary, dict)):
        return {str(k): plain(x) for k, x in v.items()}
    if isinstance(v, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(x) for x in v]
    if isinstance(v, (dbus.String, dbus.ObjectPath, str)):
        return str(v)
    if isinstance(v, int):
        return int(v)
    return str(v)


def recorder(log, fail, name, then=None):
    '''A method body that logs its call, then fails when `fail` names it.'''
    def run(self, *args):
        with open(log, 'a', encoding='utf-8') as f:
            f.write(json.dumps([name] + [plain(a) for a in args]) + '\n')
        if name in fail:
            raise dbus.exceptions.DBusException(fail[name], name='org.freedesktop.DBus.Error.Failed')
        if then is not None:
            return then(self, *args)
        return None
    return run
