# Deployment values compiled into the executable. Override them at configure
# time, e.g. -DZELVANE_DEFAULT_API_URL=https://api.example.net/api/v1
set(ZELVANE_DEFAULT_API_URL "https://api.zelvane.example/api/v1" CACHE STRING "Built-in ZELVANE_API_URL")
set(ZELVANE_DEFAULT_FE_URL "https://app.zelvane.example" CACHE STRING "Built-in ZELVANE_FE_URL")
set(ZELVANE_DEFAULT_CLI_DEVICE "laptop" CACHE STRING "Built-in ZELVANE_CLI_DEVICE")
set(ZELVANE_DEFAULT_MIRROR_HOST "192.0.2.10" CACHE STRING "Built-in MIRROR_HOST (IPv4 address)")
set(ZELVANE_SERVICE_DOMAIN "zelvane.example" CACHE STRING "Service domain used in help examples")
