"""gateway-sim: a scriptable HTTPS gateway for the library's tests."""
