#pragma once

#if defined(_WIN32) && defined(standin_providers_EXPORTS)
#define STANDIN_PROVIDERS_API __declspec(dllexport)
#else
#define STANDIN_PROVIDERS_API
#endif
