"""tandril: animate the icons of the Windows desktop.

The native core lives in ``tandril._tandril``; everything it offers is
re-exported here. Diagnostics are routed to loguru (or the ``logging``
module) at import; call ``init_logging`` to change the level or the sink.
"""

from __future__ import annotations

import atexit

from . import _enums, _tandril
from ._enums import *  # noqa: F401,F403
from ._tandril import *  # noqa: F401,F403
from ._tandril import __version__, _builtin_shader_catalog, _folder_flag_catalog, init_logging
from ._image import to_image
from ._layout import LayoutError, RestorePlan, restore_layout, save_layout

init_logging()
# Workers end (and finish any run, restoring the desktop) while the
# interpreter can still serve their last callbacks and log events.
atexit.register(_tandril._shutdown_controllers)

__all__ = ([name for name in dir(_tandril) if not name.startswith("_")] + list(_enums.__all__)
           + ["to_image", "LayoutError", "RestorePlan", "restore_layout", "save_layout"])
