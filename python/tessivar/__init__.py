"""tessivar: runtime guardrails for programs that drive large language models."""

from _tessivar import *  # noqa: F401,F403
