ALTER TABLE request_cost_log ADD COLUMN routed_tier TEXT;
ALTER TABLE request_cost_log ADD COLUMN routing_reason TEXT;
ALTER TABLE request_cost_log ADD COLUMN user_model_override INTEGER DEFAULT 0;
