"""The service's pages: the playground at ``/`` and the API documentation.

The playground is one page with its script and style sheet, shipped in the
package (``tessivar/playground/``) and served from it: nothing is fetched from
elsewhere, so it works offline. The API documentation (``/docs``, ``/redoc``)
comes from ``fastapi_offline``, which ships the Swagger UI and ReDoc assets.

The pages hold no data: they stay reachable without the bearer token, so that
a browser can load them; the page then sends the token it is given with each
API request.
"""

from __future__ import annotations

import html
import json
from importlib import resources
from typing import Any

from fastapi import FastAPI
from fastapi.responses import HTMLResponse
from fastapi.staticfiles import StaticFiles

#: Where FastAPIOffline serves the Swagger UI and ReDoc assets.
DOCS_ASSETS = "/static-offline-docs"
_PUBLIC_EXACT = frozenset({"/", "/healthz", "/docs", "/docs/oauth2-redirect", "/redoc",
                           "/openapi.json"})
_PUBLIC_PREFIXES = ("/playground/", DOCS_ASSETS + "/")

# The page runs only its own script and style sheet and talks only to this
# service; nothing may frame it.
_PAGE_HEADERS = {
    "Content-Security-Policy": "default-src 'none'; script-src 'self'; style-src 'self'; "
                               "img-src 'self' data:; connect-src 'self'; base-uri 'none'; "
                               "form-action 'none'; frame-ancestors 'none'",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "Cache-Control": "no-cache",
}


def is_public(path: str) -> bool:
    """Whether a path is a page or page asset, served without the bearer token."""
    return path in _PUBLIC_EXACT or path.startswith(_PUBLIC_PREFIXES)


def _page(thresholds: dict[str, float]) -> str:
    # The thresholds the service's scans use when a request gives none go
    # into the page, so that it can draw a verdict's risk against the
    # threshold that decided it.
    text = (resources.files("tessivar") / "playground" / "index.html").read_text("utf-8")
    shown = {role: round(value, 6) for role, value in thresholds.items()}
    return text.replace('content="{}"', f'content="{html.escape(json.dumps(shown))}"', 1)


def add_pages(app: FastAPI, thresholds: dict[str, float]) -> None:
    """Serves the playground at ``/`` and its assets under ``/playground/``;
    ``thresholds`` are the service's default threshold of each role."""
    page = _page(thresholds)
    assets = resources.files("tessivar") / "playground"

    @app.get("/", include_in_schema=False)
    async def playground() -> HTMLResponse:
        return HTMLResponse(page, headers=_PAGE_HEADERS)

    app.mount("/playground", StaticFiles(directory=str(assets)), name="playground")


def add_bearer_scheme(app: FastAPI) -> None:
    """Describes the bearer token in the OpenAPI document: every API endpoint
    takes it (it is needed when the service runs with a token)."""
    build = app.openapi

    def openapi() -> dict[str, Any]:
        if app.openapi_schema is None:
            schema = build()
            schema.setdefault("components", {}).setdefault("securitySchemes", {})["bearer"] = {
                "type": "http", "scheme": "bearer",
                "description": "Needed when the service runs with a token "
                               "(TESSIVAR_SERVER_TOKEN)."}
            for path, operations in schema.get("paths", {}).items():
                if not is_public(path):
                    for operation in operations.values():
                        operation["security"] = [{"bearer": []}]
        return app.openapi_schema

    app.openapi = openapi  # type: ignore[method-assign]
