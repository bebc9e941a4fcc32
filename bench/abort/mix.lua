-- wrk: each request picks at random among the health check, the three processed images (1 KiB,
-- 300 KiB, 4 MiB), an asset and an image page (ABORT_* environment variables name them).
-- A run ends by SIGKILL, so done() never runs: every thread writes how many requests it has
-- started to ABORT_COUNTS.<thread> every 100 requests instead, the last line being the latest.
-- wrk asks for a connection's next request only once the last answer is complete, so all but one
-- per connection have been answered. No response() callback: with one, wrk keeps every body for
-- it, and 4 MiB bodies then cost more than the transfer itself.
local images = {}
for id in string.gmatch(os.getenv("ABORT_IMAGES"), "[^,]+") do table.insert(images, id) end
local owner = os.getenv("ABORT_OWNER")
local asset = os.getenv("ABORT_ASSET")

local counter = 0
function setup(thread)
  counter = counter + 1
  thread:set("index", counter)
end

local requests = {}
local counts
local started = 0

function init(args)
  table.insert(requests, wrk.format("GET", "/healthz"))
  for _, id in ipairs(images) do table.insert(requests, wrk.format("GET", "/" .. id .. ".png")) end
  table.insert(requests, wrk.format("GET", "/assets/" .. asset))
  table.insert(requests, wrk.format("GET", "/i/" .. images[1], { ["X-Auth-Subject"] = owner, ["X-Auth-Username"] = "abort" }))
  math.randomseed(os.time() + index * 7919)
  counts = assert(io.open(os.getenv("ABORT_COUNTS") .. "." .. index, "w"))
  counts:setvbuf("line")
end

function request()
  started = started + 1
  if started % 100 == 0 then counts:write(started, "\n") end
  return requests[math.random(#requests)]
end
