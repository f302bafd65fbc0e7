/*
 * Version texts of the server. Constants only; thread-safe.
 */
#pragma once

#define MERQ_SERVER_VERSION "1.0.044"
