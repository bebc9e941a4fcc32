-- wrk: every connection cycles through a mix of the health check, processed images, the three
-- pages and uploads (LOAD_* environment variables name what to ask for). Counted here: uploads
-- answered 2xx with anything but the backend's success; wrk itself counts statuses of 400 and
-- above ("Non-2xx or 3xx responses") and socket errors. Each thread writes the id of every upload that
-- succeeded to LOAD_IDS.<thread>, for the checks after the run. done() prints
-- "failures N uploads M".
local owner = os.getenv("LOAD_OWNER")
-- Uploads go to an owner of their own, so the list page keeps its twenty images all run long.
local uploader = os.getenv("LOAD_UPLOADER")
local images = {}
for id in string.gmatch(os.getenv("LOAD_IMAGES"), "[^,]+") do table.insert(images, id) end
local album = os.getenv("LOAD_ALBUM")
local suffix = os.getenv("LOAD_SUFFIX")
local form_file = assert(io.open(os.getenv("LOAD_FORM"), "rb"))
local form = form_file:read("*a")
form_file:close()
local form_type = "multipart/form-data; boundary=" .. os.getenv("LOAD_BOUNDARY")

local threads = {}
local counter = 0
function setup(thread)
  counter = counter + 1
  thread:set("index", counter)
  table.insert(threads, thread)
end

local requests = {}
local ids
failures = 0
uploads = 0

function init(args)
  local who = { ["X-Auth-Subject"] = owner, ["X-Auth-Username"] = "load" }
  -- Per ten requests: four health checks, two images, three pages, one upload.
  for i = 1, #images do
    local image = images[i]
    local other = images[(i % #images) + 1]
    table.insert(requests, wrk.format("GET", "/healthz"))
    table.insert(requests, wrk.format("GET", "/" .. image .. suffix .. ".webp"))
    table.insert(requests, wrk.format("GET", "/me/images/", who))
    table.insert(requests, wrk.format("GET", "/healthz"))
    table.insert(requests, wrk.format("GET", "/i/" .. image, who))
    table.insert(requests, wrk.format("POST", "/upload/", { ["Content-Type"] = form_type, ["X-Auth-Subject"] = uploader }, form))
    table.insert(requests, wrk.format("GET", "/healthz"))
    table.insert(requests, wrk.format("GET", "/" .. other .. suffix .. ".webp"))
    table.insert(requests, wrk.format("GET", "/a/" .. album, who))
    table.insert(requests, wrk.format("GET", "/healthz"))
  end
  ids = assert(io.open(os.getenv("LOAD_IDS") .. "." .. index, "w"))
  ids:setvbuf("line")  -- wrk ends its threads without closing anything
end

local next_request = 0
function request()
  next_request = next_request % #requests + 1
  return requests[next_request]
end

function response(status, headers, body)
  if status >= 400 then return end  -- wrk counts these itself
  local json = headers["Content-Type"] == "application/json"
  if json then
    local id = body:match('^{"id":"([^"]+)","success":true')
    if id then
      uploads = uploads + 1
      ids:write(id, "\n")
    else
      failures = failures + 1
    end
  end
end

function done(summary, latency, requests)
  local failed, uploaded = 0, 0
  for _, thread in ipairs(threads) do
    failed = failed + thread:get("failures")
    uploaded = uploaded + thread:get("uploads")
  end
  io.write(string.format("failures %d uploads %d\n", failed, uploaded))
end
