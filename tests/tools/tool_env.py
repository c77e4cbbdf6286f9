"""The environment a test runs the tool in: the caller's, less every setting
of the simulated card, of the report and exit status and of the FD mode, plus
the given settings."""
import os


def tool_env(**settings):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("CANTEST_SIM_") and k not in ("CANTEST_REPORT",
                                                             "CANTEST_EXIT_STATUS",
                                                             "CANTEST_FD")}
    env.update(settings)
    return env
