"""Checks shared by the scenario readers: a typo in a scenario fails loudly."""


class ScenarioError(Exception):
    pass


def check_keys(value, allowed, where, required=()):
    if not isinstance(value, dict):
        raise ScenarioError("%s: an object is expected" % where)
    unknown = sorted(set(value) - set(allowed))
    if unknown:
        raise ScenarioError("%s: unknown key %s (known: %s)" % (where, ", ".join(unknown), ", ".join(sorted(allowed))))
    missing = sorted(set(required) - set(value))
    if missing:
        raise ScenarioError("%s: missing key %s" % (where, ", ".join(missing)))


def check_type(value, kinds, where, what):
    if isinstance(value, bool) and bool not in kinds:
        raise ScenarioError("%s: %s expected" % (where, what))
    if not isinstance(value, kinds):
        raise ScenarioError("%s: %s expected" % (where, what))
    return value
