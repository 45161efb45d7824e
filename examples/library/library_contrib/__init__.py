"""A contrib package of the example library: lending books out.

Its migrations live in ``migrations/`` beside this file; list the package in ``--contrib`` (or
``VELMORA_CONTRIBS``) to have them applied after the core's and before the application's.
"""
