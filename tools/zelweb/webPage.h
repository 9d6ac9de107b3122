// SPDX-License-Identifier: MIT
// The page the console serves: plain HTML, CSS and JavaScript kept in the
// program, with no build step and nothing fetched from elsewhere.
#pragma once

extern const char *const kWebIndexHtml;
extern const char *const kWebStyleCss;
extern const char *const kWebAppJs;
