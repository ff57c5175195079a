-- wrk script for bench/login_flood.sh. With the argument "flood" every
-- request is a sign-in with a wrong password from a random address (sent
-- through X-Forwarded-For, which the server trusts from loopback in this
-- bench); without it requests go out as wrk was told. Either way it counts
-- answers of 500 and above and prints "5xx <n>" at the end.
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  fivexx = 0
  flood = args[1] == "flood"
  math.randomseed(os.time() + math.random(1, 1000000))
end

function request()
  if not flood then
    return wrk.format()
  end
  local ip = string.format("10.%d.%d.%d", math.random(0, 255), math.random(0, 255),
    math.random(1, 254))
  local body = string.format('{"name":"owner","password":"wrong %d"}', math.random(1, 1000000000))
  return wrk.format("POST", "/api/auth/login",
    { ["Content-Type"] = "application/json", ["X-Forwarded-For"] = ip }, body)
end

function response(status, headers, body)
  if status >= 500 then
    fivexx = fivexx + 1
  end
end

function done(summary, latency, requests)
  local total = 0
  for _, t in ipairs(threads) do
    total = total + t:get("fivexx")
  end
  io.write(string.format("5xx %d\n", total))
end
